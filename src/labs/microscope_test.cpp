#include "labs/microscope.h"
