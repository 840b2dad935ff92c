// The generated header itself is the one reaching up.
#include "handler/generated_routes.hpp"
