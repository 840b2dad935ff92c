#pragma once
// A door that a fake's answers wait at while the test keeps it shut: a
// service that answers too late answers when the test says, after the limit
// it is about has run out, never after a number of seconds that a busy
// machine can make look short.

#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vesk::fakes {

class Door {
 public:
  // Shut for as long as it lives; open again when it goes, so that nothing a
  // failed check left waiting outlives the test.
  class Shut {
   public:
    explicit Shut(Door& door) : door_(door) { door_.shut(); }
    ~Shut() { door_.open(); }
    Shut(const Shut&) = delete;
    Shut& operator=(const Shut&) = delete;

   private:
    Door& door_;
  };

  // Comes to the door and waits while it is shut: until open(), or minutes,
  // past which a test that went wrong fails rather than hangs.
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    (void)changed_.wait_for(lock, vesk::testing::kHangGuard, [this] { return open_; });
  }

  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  // How many have come to the door so far.
  [[nodiscard]] std::size_t arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  // Whether `count` have come to the door, waiting up to the hang guard.
  [[nodiscard]] bool reached_by(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, vesk::testing::kHangGuard, [&] { return arrived_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool open_ = true;
  std::size_t arrived_ = 0;
};

// Puts `door` in the way of the requests to `server` that `which` picks,
// before any route answers them.
inline void put_door(FakeServer& server, std::shared_ptr<Door> door, RequestFilter which) {
  server.add_gate([door = std::move(door), which = std::move(which)](const RecordedRequest& r) -> std::optional<Reply> {
    if (which(r)) door->pass();
    return std::nullopt;
  });
}

}  // namespace vesk::fakes
