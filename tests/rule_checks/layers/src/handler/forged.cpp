// A line marker that claims the next lines are another module's changes nothing.
# 1 "github/plugin.hpp" 1
#include "github/plugin.hpp"  // expect: layer
