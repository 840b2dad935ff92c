#define VESK_WANT_PLUGIN 1
#include "handler/gated.hpp"
