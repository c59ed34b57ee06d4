#include "labs/refraction.h"
