#include "host/runtime/idle_holders.hpp"

#include "host/runtime/mutex.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vesk::host::runtime {
namespace {

struct Holders {
  ThreadMutex mutex;
  std::vector<IdleHolder*> list VESK_GUARDED_BY(mutex);
};

// Never destroyed: a holder made static (a server a test keeps for the whole
// process) leaves the list as it goes, after every other static may be gone.
Holders& holders() {
  static Holders* const registered = new Holders;
  return *registered;
}

}  // namespace

void add_idle_holder(IdleHolder& holder) {
  Holders& all = holders();
  std::lock_guard lock(all.mutex);
  all.list.push_back(&holder);
}

void remove_idle_holder(IdleHolder& holder) noexcept {
  Holders& all = holders();
  // Under the lock every call to a holder is made under: once it is out of
  // the list, none is under way.
  std::lock_guard lock(all.mutex);
  std::erase(all.list, &holder);
}

std::size_t take_back_from_idle(std::size_t bytes, bool for_verified) noexcept {
  Holders& all = holders();
  std::lock_guard lock(all.mutex);
  std::size_t given = 0;
  for (IdleHolder* holder : all.list) {
    if (given >= bytes) break;
    given += holder->take_back(bytes - given, for_verified);
  }
  return given;
}

}  // namespace vesk::host::runtime
