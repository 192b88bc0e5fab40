// Builds the same shared source as build 2, exposing CreateDunmarrow.
#define VAV_MUX_BUILD 2
#define VAV_MUX_NS dunmarrow
#define MUX_PINS_FACTORY CreateDunmarrow
#include "mpeg2_build.inc"
