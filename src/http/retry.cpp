#include "http/retry.hpp"

#include "host/runtime/fiber.hpp"

namespace vesk::http {

// A fiber waiting out a back-off gives its carrier to others meanwhile.
void sleep_for(std::chrono::milliseconds delay) { host::runtime::sleep_for(delay); }

}  // namespace vesk::http
