// A comment between the hash and the word is a blank: the line is a directive all the same.
#/**/include "github/plugin.hpp"  // expect: layer
#include /* the header: */ "github/plugin.hpp"  // expect: layer
