// Keeps every public header compiling on its own.
#include "vav/core.h"
