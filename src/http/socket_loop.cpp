#include "http/socket_loop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <system_error>
#include <utility>

namespace vesk::http {
namespace {

// Sockets answered by one epoll_wait; more ready ones come in the next.
constexpr std::size_t kEventsPerWait = 256;

}  // namespace

SocketLoop::SocketLoop() : events_(kEventsPerWait) {
  poll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (poll_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(poll_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake_;
  if (::epoll_ctl(poll_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    const int error = errno;
    ::close(wake_);
    ::close(poll_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  ready_.reserve(kEventsPerWait);
}

SocketLoop::~SocketLoop() {
  ::close(wake_);
  ::close(poll_);
}

void SocketLoop::post(std::function<void()> work) {
  bool wake = false;
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(work));
    // Only the first post after the loop went to sleep writes: the loop
    // takes the whole queue when it wakes.
    wake = std::exchange(asleep_, false);
  }
  if (wake) {
    const std::uint64_t one = 1;
    // Fails only when the counter is full, and then the loop is woken anyway.
    (void)!::write(wake_, &one, sizeof one);
  }
}

bool SocketLoop::watch(int socket, std::uint32_t events, bool fresh) {
  epoll_event event{};
  event.events = events;
  event.data.fd = socket;
  // A socket number can come back after a close the kernel forgot the old
  // socket at, and one thought new may still be registered: each guess that
  // the kernel contradicts is followed by the other operation.
  const int first = fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(poll_, first, socket, &event) == 0) return true;
  if (errno != (fresh ? EEXIST : ENOENT)) return false;
  return ::epoll_ctl(poll_, fresh ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) == 0;
}

void SocketLoop::unwatch(int socket) {
  epoll_event ignored{};
  (void)::epoll_ctl(poll_, EPOLL_CTL_DEL, socket, &ignored);
}

bool SocketLoop::run_posted() {
  {
    std::lock_guard lock(posted_mutex_);
    running_.swap(posted_);
  }
  for (auto& work : running_) work();
  const bool ran = !running_.empty();
  running_.clear();
  return ran;
}

std::span<const SocketLoop::Ready> SocketLoop::wait(std::optional<Clock::time_point> until) {
  ready_.clear();
  // Work that was posted runs first; work it posts in turn waits no longer
  // than the sockets ready meanwhile.
  int timeout = 0;
  if (!run_posted()) {
    timeout = -1;
    if (until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }
  }
  bool slept = false;
  if (timeout != 0) {
    std::lock_guard lock(posted_mutex_);
    if (posted_.empty()) {
      asleep_ = slept = true;
    } else {
      timeout = 0;
    }
  }
  const int count = ::epoll_wait(poll_, events_.data(), static_cast<int>(events_.size()), timeout);
  if (slept) {
    std::lock_guard lock(posted_mutex_);
    asleep_ = false;
  }
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events_[static_cast<std::size_t>(i)];
    if (event.data.fd == wake_) {
      std::uint64_t drained = 0;
      (void)!::read(wake_, &drained, sizeof drained);
      continue;
    }
    ready_.push_back({event.data.fd, event.events});
  }
  return ready_;
}

}  // namespace vesk::http
