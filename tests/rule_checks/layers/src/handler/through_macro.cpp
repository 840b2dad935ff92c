// A header named through a macro is the header the preprocessor opens.
#define VESK_WANTED_HEADER <github/plugin.hpp>
#include VESK_WANTED_HEADER  // expect: layer
