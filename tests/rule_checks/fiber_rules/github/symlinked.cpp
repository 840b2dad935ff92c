// A header reached through a symbolic link to a file outside the tree is refused, never skipped.
#include "github/linked.hpp"
