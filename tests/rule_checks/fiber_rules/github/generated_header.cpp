// A header the build writes into an include folder of its own, outside the
// folder of generated sources, is read like any other code of ours.
// borrowed flags: -I{build}/rule_checks/fiber_rules_include
#include "github/paced.hpp"

namespace vesk::github {
void route() { paced(); }
}  // namespace vesk::github
