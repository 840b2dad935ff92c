#include "host/runtime/hang_up_watch.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace vesk::host::runtime {

struct HangUpWatch::State {
  explicit State(std::function<void()> wake_with) : wake(std::move(wake_with)) {}

  const std::function<void()> wake;
  ThreadMutex mutex;
  int descriptor VESK_GUARDED_BY(mutex) = -1;
  bool ended VESK_GUARDED_BY(mutex) = false;
  bool stirred VESK_GUARDED_BY(mutex) = false;
  // `stirred`, readable without the lock.
  std::atomic<bool> pending{false};
  // Its stream ended: from then on only a reset or an error stirs it.
  bool stream_ended VESK_GUARDED_BY(mutex) = false;
  // It reset or failed: nothing more can come of it, and it would stir for
  // good (a look that finds it was cut by the stop, not gone, sleeps on).
  bool reset VESK_GUARDED_BY(mutex) = false;
};

namespace {

// One thread for every watch in the process, asleep in the kernel until a
// watched socket stirs. Each watch is reported once (EPOLLONESHOT) and armed
// again by its waiter after it looked, so a socket that stays stirred (an
// ended stream) is not reported over and over; it is found by its number in
// the table, so a report for a watch that has just ended finds nothing.
class Watcher {
 public:
  static Watcher& instance() {
    // Never destroyed: watches may still be armed while the process exits.
    static Watcher* const watcher = new Watcher;
    return *watcher;
  }

  [[nodiscard]] bool valid() const noexcept { return poll_ >= 0; }

  std::uint64_t add(const std::shared_ptr<HangUpWatch::State>& state, int descriptor) {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      id = ++last_id_;
      watches_.emplace(id, state);
    }
    if (!arm(id, descriptor, EPOLLRDHUP, EPOLL_CTL_ADD)) {
      remove(id);
      return 0;
    }
    return id;
  }

  bool arm(std::uint64_t id, int descriptor, std::uint32_t events, int how) const {
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = id;
    return ::epoll_ctl(poll_, how, descriptor, &event) == 0;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    watches_.erase(id);
  }

  // The kernel keeps a registration for as long as any descriptor of the
  // socket is open, and the connection's own stays open; left registered, a
  // later watch of the same socket under the same number would be refused
  // (EEXIST) and watch nothing.
  void forget(std::uint64_t id, int descriptor) {
    (void)::epoll_ctl(poll_, EPOLL_CTL_DEL, descriptor, nullptr);
    remove(id);
  }

 private:
  Watcher() : poll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (poll_ >= 0) std::thread([this] { run(); }).detach();
  }

  void run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
      const int ready = ::epoll_wait(poll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < ready; ++i) {
        std::shared_ptr<HangUpWatch::State> state;
        {
          std::lock_guard lock(mutex_);
          const auto it = watches_.find(events[static_cast<std::size_t>(i)].data.u64);
          if (it == watches_.end()) continue;
          state = it->second;
        }
        std::lock_guard lock(state->mutex);
        if (state->ended) continue;
        if ((events[static_cast<std::size_t>(i)].events & (EPOLLHUP | EPOLLERR)) != 0) {
          state->reset = true;
        } else {
          state->stream_ended = true;
        }
        state->stirred = true;
        state->pending.store(true, std::memory_order_seq_cst);
        state->wake();
      }
    }
  }

  const int poll_;
  ThreadMutex mutex_;
  std::uint64_t last_id_ VESK_GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::uint64_t, std::shared_ptr<HangUpWatch::State>> watches_ VESK_GUARDED_BY(mutex_);
};

}  // namespace

HangUpWatch::HangUpWatch(int socket, std::function<void()> wake, const std::function<DescriptorSlot()>& slot) {
  if (socket < 0) return;
  Watcher& watcher = Watcher::instance();
  if (!watcher.valid()) return;
  // The descriptor is counted before it is opened, so the count never
  // falls short of what is open. No slot to be had: no watch, as when the
  // dup fails; the wait it was for still ends on its other events.
  DescriptorSlot counted;
  if (slot) {
    counted = slot();
    if (!counted) return;
  }
  const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  auto state = std::make_shared<State>(std::move(wake));
  {
    std::lock_guard lock(state->mutex);
    state->descriptor = own;
  }
  id_ = watcher.add(state, own);
  if (id_ == 0) {
    ::close(own);
    return;
  }
  state_ = std::move(state);
  slot_ = std::move(counted);
}

HangUpWatch::~HangUpWatch() {
  if (!state_) return;
  int descriptor = -1;
  {
    std::lock_guard lock(state_->mutex);
    state_->ended = true;
    descriptor = std::exchange(state_->descriptor, -1);
  }
  Watcher::instance().forget(id_, descriptor);
  ::close(descriptor);
}

bool HangUpWatch::stir_pending() const noexcept {
  return state_ && state_->pending.load(std::memory_order_seq_cst);
}

bool HangUpWatch::stirred() {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  if (!std::exchange(state_->stirred, false)) return false;
  state_->pending.store(false, std::memory_order_seq_cst);
  // Armed again before the caller looks, so a reset its look provokes is
  // reported. A socket whose stream ended is watched for a reset or an
  // error alone (which are always reported), else it would stir at once.
  if (!state_->reset) {
    (void)Watcher::instance().arm(id_, state_->descriptor, state_->stream_ended ? 0U : EPOLLRDHUP, EPOLL_CTL_MOD);
  }
  return true;
}

}  // namespace vesk::host::runtime
