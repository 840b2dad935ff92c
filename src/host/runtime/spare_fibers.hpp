#pragma once
// Fibers between jobs, kept for the next job so starting one maps no stack.
// Once a burst is over, the pages its jobs touched in the kept fibers' stacks
// go back to the system (release_stacks), the mappings stay: a thousand
// fibers kept after a burst of calls that waited otherwise held a dozen MiB.
// Every carrier starts and ends a fiber per request: one list under one lock
// made them queue on it (and sleep on it) at every request. The fibers
// are kept in several lists, each thread going to its own first, so threads
// seldom meet on a lock and a thread mostly gets back a stack it used last,
// still in its core's cache.

#include "host/runtime/native_mutex.hpp"
#include "host/runtime/thread_safety.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vesk::host::runtime::detail {

struct Fiber;

class SpareFibers {
 public:
  // About `most` fibers are kept at most: threads keeping at the same moment
  // may each pass the count once.
  explicit SpareFibers(std::size_t most) : most_(most) {}
  // Frees every fiber kept; no fiber may be taken or kept any more.
  ~SpareFibers();
  SpareFibers(const SpareFibers&) = delete;
  SpareFibers& operator=(const SpareFibers&) = delete;

  // A kept fiber (this thread's list first), or nullptr when none is kept.
  [[nodiscard]] Fiber* take();
  // Keeps `fiber` for a later job; false, the fiber not kept, at the cap.
  [[nodiscard]] bool keep(Fiber* fiber);
  // Fibers kept, at the moment of the call.
  [[nodiscard]] std::size_t size() const noexcept;
  // Up to `most` of the fibers beyond the first `kept`, for the caller to free.
  [[nodiscard]] std::vector<Fiber*> take_beyond(std::size_t kept, std::size_t most);
  // Whether a fiber was kept since the kept fibers' stacks last went back.
  [[nodiscard]] bool kept_since_release() const noexcept { return kept_since_release_.load(); }
  // Gives back the pages the kept fibers' jobs touched (release_stack), each
  // list's fibers taken out of it meanwhile, so no lock is held over the calls.
  void release_stacks();

 private:
  static constexpr std::size_t kLists = 16;
  struct alignas(64) List {
    NativeMutex mutex;
    std::vector<Fiber*> fibers VESK_GUARDED_BY(mutex);
    // fibers.size(), written under the lock, for the threads counting all lists.
    std::atomic<std::size_t> count{0};
  };
  // The calling thread's own list.
  static std::size_t own_list() noexcept;
  [[nodiscard]] Fiber* take_from(List& list);

  std::size_t most_;
  std::array<List, kLists> lists_;
  std::atomic<bool> kept_since_release_{false};
};

}  // namespace vesk::host::runtime::detail
