#pragma once
// Gives memory freed after a burst back to the system. glibc keeps what its
// arenas free for reuse by the thread that freed it, and its mmap threshold
// rises to the largest block freed so far, so after one burst of large
// bodies later ones are carved from the arenas too: the process would keep
// its peak for good, idle or not. Large blocks are mapped on their own (and
// unmapped when freed), and a thread of this class's own looks every few
// seconds: when the arenas hold more free bytes than its threshold, it trims
// them (malloc_trim returns every free page, not only the heap's top). The
// top of a thread's arena is the one place no trim reaches: a free there
// gives it back past the allocator's trim threshold, kept at kArenaTopBytes.
//
// A trim leaves the free blocks where they are, only without their pages, so
// the arenas' free count stays high after it: a look that trimmed on that
// count alone would trim every time. A look trims again once memory came
// back into use since the last trim and may be resident: the process grew
// past what that trim left, or the arenas' free count rose above its lowest
// since (what a burst of connections frees when they close, at a size the
// process had reached before).
//
// A trim also waits for memory to come to rest: since the look before, the
// free count moved by less than half the threshold and the resident set grew
// by less. While a burst is under way they move by far more; a trim then
// would hold each arena's lock while it walked it, stalling every thread
// allocating there, and give back pages the burst takes again at once, each
// a page fault: one trim in a round of 10 000 calls waiting on an upstream
// cost it half its time again (bench_upstream_wait_bench).
//
// The look and the trim run on that thread, never on a carrier: a trim
// walks every arena and would hold up whatever ran there.
//
// What the arenas hold free between two looks is resident too, and glibc
// gives each thread that allocates an arena of its own (up to eight per
// core). A burst of requests has its bodies, read buffers and parses made
// on whichever carrier reads or runs them, each arena keeping its own holes
// between the blocks still held (what a connection keeps for its next
// request), so the free room grows with the arenas: 10 000 keyed 60 KiB
// bodies at once peaked at 1.6 to 1.9 times the memory budget above start,
// most of it free in the arenas, while the budget held a few MiB. So the
// threads share a few arenas (one for kCoresPerArena cores, at least
// kLeastArenas), which reuse each other's holes; the sharing costs a wait
// for an arena's lock on an allocation a thread's own cache does not serve
// (a request's 4 KiB read buffer, a body's room), which is why they are not
// fewer: with one arena for four cores the keyed route lost about a tenth
// of its requests a second; with one for two, a few hundredths, and keyed
// 60 KiB POSTs up to a fifth (bursts of thousands of calls waiting on an
// upstream, no clear cost: one a core gained them nothing). More arenas
// do not buy that back without the burst's peak: with sixteen, or one a
// thread, 10 000 such bodies peaked at 1.6 times the budget again.

#include <chrono>
#include <cstddef>
#include <memory>

namespace vesk::host::runtime {

class FreedMemoryReturn {
 public:
  // Blocks of at least this size are mapped apart and unmapped when freed.
  // A request's body, its read room and an answer come and go with their
  // request, while what each connection keeps (itself, its next head's
  // strings) stays: carved from an arena, every such block freed leaves a
  // hole between kept ones, which smaller blocks split so that the next
  // body does not fit and takes new pages. 10 000 connections each served
  // one keyed 60 KiB body held about 20 KiB each once answered, nearly all of
  // it free in the arenas and resident until the looker's trim; mapped
  // apart, 6 KiB. Smaller blocks stay in the arenas, where a map and an
  // unmap each would cost more than they hold.
  static constexpr std::size_t kMappedApartBytes = 32 * 1024;
  // What the top of an arena keeps free at most (M_TRIM_THRESHOLD).
  static constexpr std::size_t kArenaTopBytes = 2 * 1024 * 1024;
  static constexpr std::size_t kDefaultThresholdBytes = 16 * 1024 * 1024;
  static constexpr std::chrono::seconds kDefaultPeriod{2};
  static constexpr std::size_t kCoresPerArena = 2;
  static constexpr std::size_t kLeastArenas = 2;

  // The arenas the allocator makes at most on a machine of `cores` cores.
  [[nodiscard]] static std::size_t arenas_for(std::size_t cores) noexcept;

  // Fixes the allocator's mapping threshold and its count of arenas, and
  // starts the looking thread. Made before the threads that allocate most
  // (the carriers): glibc fixes its bound on arenas once it has made a few.
  explicit FreedMemoryReturn(std::size_t threshold_bytes = kDefaultThresholdBytes,
                             std::chrono::milliseconds period = kDefaultPeriod);
  ~FreedMemoryReturn();
  FreedMemoryReturn(const FreedMemoryReturn&) = delete;
  FreedMemoryReturn& operator=(const FreedMemoryReturn&) = delete;

  // Bytes the allocator's arenas hold free (0 where the allocator cannot say).
  [[nodiscard]] static std::size_t free_in_arenas() noexcept;
  // The process's resident bytes (0 where the system cannot say).
  [[nodiscard]] static std::size_t resident_bytes() noexcept;
  // What one look of the looking thread sees.
  struct Look {
    std::size_t resident = 0;
    std::size_t free = 0;  // in the arenas
  };
  // What the looks since the last trim remember: the resident bytes that trim
  // left, the least free bytes seen since, and the look before (all zero
  // before the first look).
  struct SinceTrim {
    std::size_t resident_after = 0;
    std::size_t least_free = 0;
    Look last;
  };
  // Whether a look that sees `now` trims: the arenas hold more than
  // `threshold_bytes` free, half as much came back into use and was freed
  // again since the last trim (or the process grew by as much), and since the
  // look before (none: the first look) the free count moved by less and the
  // process grew by less.
  [[nodiscard]] static bool trim_due(const Look& now, const SinceTrim& since, std::size_t threshold_bytes) noexcept;
  // One look of the looking thread: trims when `trim_due`, and keeps what
  // `since` remembers up to date. True when it trimmed.
  static bool look(SinceTrim& since, std::size_t threshold_bytes) noexcept;

 private:
  // The looking thread and what stops it; only the program's main thread,
  // which makes and ends this, ever waits on them.
  struct Looker;
  std::unique_ptr<Looker> looker_;
};

}  // namespace vesk::host::runtime
