// Code a unit includes from sources that are no headers (.tcc, .inc) and from folders of the
// checkout beside src/ counts where it sits.
#include "github/throttled.hpp"
#include "../../fiber_beside/waits_inline.hpp"

namespace vesk::github {
void pace_one() { throttled(1); }
void wait_beside() { beside::wait_for_the_file(); }
}  // namespace vesk::github
