// A comment between the hash and the word is a blank: the line is a directive all the same.
#/**/include "github/plugin.hpp"  // expect: layer
#include /* the header: */ "github/plugin.hpp"  // expect: layer
// A comment over several lines between the word and the header is one blank too: the directive
// ends with the header on the comment's last line and is reported where it begins.
#include /* the plugin's header,  // expect: layer
            named on the line below */ "github/plugin.hpp"
