#pragma once
// A wait that must end when its requester's peer leaves, without waking now
// and then to ask: the peer's socket is watched while the wait lasts, and
// each stir of it (its stream ended, a reset, an error) wakes the wait once
// to look (Requester::hung_up), which for a peer that only ended its stream
// sends it the interim answer that makes a peer that is gone reset. Nothing
// stirs for a peer that is still there and quiet, so such a wait sleeps
// until its own events.

#include "host/runtime/descriptor_count.hpp"
#include "host/runtime/mutex.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace vesk::host::runtime {

class HangUpWatch {
 public:
  // Watches `socket` (-1, or one that cannot be watched: nothing) and calls
  // `wake` on the watching thread at each stir, never after the watch is
  // destroyed (`wake` must not wait). The socket is watched through a descriptor of its own, so
  // a close of the connection's meanwhile cannot hand its number to another
  // socket under the watch. That descriptor counts, while the watch lasts,
  // in the slot `slot` gives (unset: counted nowhere); with an empty slot
  // (the count at its most) nothing is watched.
  HangUpWatch(int socket, std::function<void()> wake, const std::function<DescriptorSlot()>& slot = {});
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Whether the socket stirred since the last call; when it did, it is
  // watched again from now on, before the caller looks at the peer (a look
  // that provokes the peer's reset must find the watch armed for it).
  [[nodiscard]] bool stirred();
  // Whether it stirred and no stirred() took it yet; takes no lock, so a
  // waiter may ask it under its own lock before it sleeps (a stir whose wake
  // came before the waiter was counted would be lost otherwise).
  [[nodiscard]] bool stir_pending() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
  DescriptorSlot slot_;  // let go after the descriptor is closed
};

}  // namespace vesk::host::runtime
