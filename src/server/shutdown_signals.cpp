#include "server/shutdown_signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <system_error>

namespace vesk::server {

ShutdownSignals::ShutdownSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set_, &previous_); rc != 0) {
    throw std::system_error(rc, std::generic_category(), "blocking SIGINT/SIGTERM");
  }
}

ShutdownSignals::~ShutdownSignals() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

int ShutdownSignals::wait() const {
  for (;;) {
    int signal = 0;
    const int rc = sigwait(&set_, &signal);
    if (rc == 0) return signal;
    if (rc != EINTR) throw std::system_error(rc, std::generic_category(), "waiting for SIGINT/SIGTERM");
  }
}

std::optional<int> ShutdownSignals::wait_for(std::chrono::milliseconds timeout) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec wait{static_cast<time_t>(seconds.count()),
                      static_cast<long>(std::chrono::nanoseconds(timeout - seconds).count())};
  for (;;) {
    const int signal = sigtimedwait(&set_, nullptr, &wait);
    if (signal > 0) return signal;
    if (errno == EAGAIN) return std::nullopt;
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waiting for SIGINT/SIGTERM");
  }
}

}  // namespace vesk::server
