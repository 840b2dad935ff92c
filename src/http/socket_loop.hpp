#pragma once
// The poll loop of one outbound-transfer thread: the sockets it watches stay
// registered with the kernel between waits and are reported for as long as
// they are ready (level-triggered), so a wait needs no readiness probe first
// and a change of interest is one call. Other threads hand it work with
// `post`; the thread that owns it calls everything else.

#include "host/runtime/mutex.hpp"

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vesk::http {

class SocketLoop {
 public:
  using Clock = std::chrono::steady_clock;

  struct Ready {
    int socket;
    std::uint32_t events;  // EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP
  };

  // Takes its two descriptors now: made later, when a burst has used them
  // all, the loop could not start. Throws std::system_error when it cannot.
  SocketLoop();
  ~SocketLoop();
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;

  // Any thread: `work` runs on the loop's thread, in its next `wait`.
  void post(std::function<void()> work);

  // Reports `socket` when ready for what `events` names (EPOLLIN, EPOLLOUT
  // or both), from now on and instead of what it was watched for before.
  // `fresh`: not watched yet, as far as the caller knows (either guess is
  // put right, at the cost of a call). False when the kernel refuses it.
  [[nodiscard]] bool watch(int socket, std::uint32_t events, bool fresh);
  // Reports it no more. A socket that was closed is forgotten by itself.
  void unwatch(int socket);

  // Runs the posted work, then waits until a watched socket is ready, work is
  // posted or `until` passes, and answers the sockets that are ready (valid
  // until the next call).
  std::span<const Ready> wait(std::optional<Clock::time_point> until);

 private:
  bool run_posted();

  int poll_ = -1;
  int wake_ = -1;  // an eventfd, written to wake a waiting loop
  host::runtime::ThreadMutex posted_mutex_;
  std::vector<std::function<void()>> posted_ VESK_GUARDED_BY(posted_mutex_);
  std::vector<std::function<void()>> running_;
  bool asleep_ VESK_GUARDED_BY(posted_mutex_) = false;  // the loop may be inside epoll_wait
  std::vector<epoll_event> events_;
  std::vector<Ready> ready_;
};

}  // namespace vesk::http
