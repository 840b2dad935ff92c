// A file outside the modules' tree, linked in below src/: refused there.  // expect: layer
#pragma once
#include "github/plugin.hpp"
