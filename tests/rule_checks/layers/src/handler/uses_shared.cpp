// Includes the header written outside build/src by no module's CMakeLists.txt (refused where it lies).
#include "shared_table.hpp"
