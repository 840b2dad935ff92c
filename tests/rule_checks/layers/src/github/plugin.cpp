#include "github/plugin.hpp"
