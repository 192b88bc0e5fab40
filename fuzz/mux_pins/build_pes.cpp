// Builds the shared MPEG-2 filter source as build 1, exposing CreateCorrowin.
#define VAV_MUX_BUILD 1
#define VAV_MUX_NS corrowin
#define MUX_PINS_FACTORY CreateCorrowin
#include "mpeg2_build.inc"
