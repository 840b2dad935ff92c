// What the thread-safety check must report in any module: a member its lock
// guards touched without the lock, written under a shared hold, or a function
// that needs the lock called without it. Each line that must be reported ends
// in its mark; every other line must pass.

#include "host/runtime/mutex.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace vesk::sql {

class GuardedPool {
 public:
  std::size_t idle_unlocked() const { return idle_.size(); }  // expect: thread-safety

  std::size_t idle_locked() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
  }

  void put_back(int connection) {
    std::unique_lock lock(mutex_);
    idle_.push_back(connection);
    lock.unlock();
    idle_.clear();  // expect: thread-safety
  }

  void take_all() { drop_locked(); }  // expect: thread-safety

  void take_all_locked() {
    std::lock_guard lock(mutex_);
    drop_locked();
  }

  std::string name() const {
    std::shared_lock lock(names_mutex_);
    return name_;
  }

  void rename_under_a_shared_hold(std::string name) {
    std::shared_lock lock(names_mutex_);
    name_ = std::move(name);  // expect: thread-safety
  }

  void rename(std::string name) {
    std::unique_lock lock(names_mutex_);
    name_ = std::move(name);
  }

  std::string name_unlocked() const { return name_; }  // expect: thread-safety

 private:
  void drop_locked() VESK_REQUIRES(mutex_) { idle_.clear(); }

  mutable host::runtime::ThreadMutex mutex_;
  std::vector<int> idle_ VESK_GUARDED_BY(mutex_);
  mutable host::runtime::SharedThreadMutex names_mutex_;
  std::string name_ VESK_GUARDED_BY(names_mutex_);
};

}  // namespace vesk::sql
