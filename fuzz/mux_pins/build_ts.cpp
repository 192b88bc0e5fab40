// Builds the shared source as build 3, in its own namespace.
#define VAV_MUX_BUILD 3
#define VAV_MUX_NS fenwrathe
#define MUX_PINS_FACTORY CreateFenwrathe
#include "mpeg2_build.inc"
