// The load check of the library: it touches nothing and returns 0.
#include "tesk.h"

extern "C" int sanity_test(void) { return 0; }
