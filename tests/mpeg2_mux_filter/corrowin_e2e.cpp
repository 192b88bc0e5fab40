// Selects build 1 for the shared cases; MUX_SUITE(X) becomes CorrowinX.
#define VAV_MUX_BUILD 1
#define VAV_MUX_NS corrowin
#define MUX_SUITE(name) Corrowin##name
#include "e2e_cases.inc"
