#pragma once
// Read alone this header includes nothing; the source that defines the macro makes it reach up.
#ifdef VESK_WANT_PLUGIN
#include "github/plugin.hpp"  // expect: layer
#endif
