// A directive spliced across lines by a backslash is one directive: reported where it names the header.
#include \
  "github/plugin.hpp"  // expect: layer
