#include "host/runtime/detached_step.hpp"

#include <functional>

namespace vesk::host::runtime {

DetachedScope::DetachedScope(Requester::Clock::duration within)
    : scope_(std::make_shared<Requester>(std::function<bool()>{}, Requester::Clock::now() + within)) {}

}  // namespace vesk::host::runtime
