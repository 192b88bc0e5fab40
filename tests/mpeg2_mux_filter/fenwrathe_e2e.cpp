// Selects build 3 for the shared cases; MUX_SUITE(X) becomes FenwratheX.
#define VAV_MUX_BUILD 3
#define VAV_MUX_NS fenwrathe
#define MUX_SUITE(name) Fenwrathe##name
#include "e2e_cases.inc"
