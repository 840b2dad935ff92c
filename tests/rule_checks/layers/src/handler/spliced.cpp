// A directive spliced across lines by a backslash is one directive: reported where it begins,
// which its mark at the end of the spliced line stands for.
#include \
  "github/plugin.hpp"  // expect: layer
