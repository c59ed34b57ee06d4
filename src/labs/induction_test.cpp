#include "labs/induction.h"
