// Selects build 2 for the shared cases; MUX_SUITE(X) becomes DunmarrowX.
#define VAV_MUX_BUILD 2
#define VAV_MUX_NS dunmarrow
#define MUX_SUITE(name) Dunmarrow##name
#include "e2e_cases.inc"
