// An implementation file included by a source of the module: its includes are the module's.
#include "github/plugin.hpp"  // expect: layer
