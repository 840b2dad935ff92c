#include "http/retry.hpp"

#include <thread>

namespace vesk::http {

void sleep_for(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

}  // namespace vesk::http
