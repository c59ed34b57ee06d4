// The rules that marking and the reading of an answer take from the parts
// with rules of their own: bar and pie charts, sheet steps and SQL result rows.
#pragma once

#include "qbank/chart.h"
#include "qbank/sheet_step.h"
#include "qbank/sql.h"
