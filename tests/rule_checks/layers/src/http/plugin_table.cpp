// The header the plugin's CMakeLists.txt writes outside build/src is the plugin's: the transport,
// below it, may not include it.
#include "github/routes_table.hpp"  // expect: layer
namespace vesk::http {
int table() { return routes_table(); }
}  // namespace vesk::http
