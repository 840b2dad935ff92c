// Angle brackets name a header of the source tree as well as quotes do.
#include <github/plugin.hpp>  // expect: layer
