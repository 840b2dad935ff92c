// A folder of the checkout beside the checked tree, which a unit of it includes: its code runs on
// the unit's carriers, so it is checked like the tree's own.
#pragma once
#include <filesystem>
namespace vesk::github::beside {
inline bool wait_for_the_file() { return std::filesystem::exists("/tmp/ready"); }  // expect: filesystem
}  // namespace vesk::github::beside
