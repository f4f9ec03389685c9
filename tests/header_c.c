/* include/tesk.h compiles as C on its own. */
#include "tesk.h"

int tesk_header_compiles_as_c(void) { return sanity_test(); }
