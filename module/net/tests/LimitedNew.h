// The test programs' replacement of the global allocation functions: every
// allocation larger than g_newLimit fails, so a test can take storage away
// from the code under test alone.
#pragma once

#include <cstddef>

extern std::size_t g_newLimit;  // SIZE_MAX: no limit
