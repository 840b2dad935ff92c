#pragma once
// Memory held by what brings nothing (a server's open connections waiting
// for a request, or behind their pace), which the memory budget takes back
// before it refuses a verified key's work for want of room: a connection costs its
// peer nothing to keep open, so without this thousands of them left idle
// would fill the budget and refuse every caller's request, however small.
//
// A holder (the HTTP server) registers itself while it serves; the budget
// asks the holders, in turn, to give back at least the bytes it lacks, each
// closing the connections that bring least until it has. What they give
// back is given back at once, before their sockets close. A connection just
// made, its request perhaps on its way, goes only past every other, and is
// told to come back rather than cut; work no check verified closes no
// connection behind its pace.

#include <cstddef>

namespace vesk::host::runtime {

class IdleHolder {
 public:
  // Gives back at least `bytes` (at least one connection's worth) of what
  // connections bringing nothing hold, or as much as it has; answers the
  // bytes given back. From any thread; takes no lock the budget holds and
  // never waits.
  // `for_verified`: for a verified key's work, any connection bringing
  // nothing; else only those waiting for a request.
  virtual std::size_t take_back(std::size_t bytes, bool for_verified) noexcept = 0;

 protected:
  ~IdleHolder() = default;
};

// While registered, `holder` is asked; removal returns once no call to it is
// under way.
void add_idle_holder(IdleHolder& holder);
void remove_idle_holder(IdleHolder& holder) noexcept;

// Asks the holders, in the order they registered, until `bytes` are given
// back or none has more; answers the bytes given back.
[[nodiscard]] std::size_t take_back_from_idle(std::size_t bytes, bool for_verified) noexcept;

}  // namespace vesk::host::runtime
