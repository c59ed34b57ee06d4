#include "labs/prism.h"
