#pragma once
// The process's allocator, jemalloc, and what it tells of the memory it holds.
// Every program the build makes is linked with it and configured once, by the
// constant in allocator_settings/malloc_conf.cpp that jemalloc reads at its
// start (MALLOC_CONF in the environment overrides it); nothing is set at run
// time, and only a burst's freed pages past a bound are given back sooner
// (below). The sanitizer builds allocate through their own
// runtime instead, where what is read here reads as nothing.
//
// Freed memory goes back to the system after a burst. A burst of large
// bodies, or of connections, takes pages nothing needs once it is over; kept,
// they would hold the process at its peak for good, idle or not. jemalloc
// keeps what is freed for reuse and gives back, by decay, the pages that stay
// unused: a freed page unused for about a second (dirty_decay_ms) goes back,
// at once and for good (muzzy_decay_ms 0: not left to the kernel to reclaim
// lazily, counted resident until it does). jemalloc's own background threads
// do that purging, never a carrier, where it would hold up the fibers waiting
// for it, nor whichever thread happens to free.
//
// A burst frees faster than decay gives back. Its bodies, read rooms, rows and
// answers, of many sizes on four arenas, are freed and made again far faster
// than freed pages are reused, and jemalloc's background threads purge in
// turns of their own (about a tenth of a second at the quickest): a burst's
// freed pages, tens of MiB of them, stayed resident beside the memory budget
// it filled, which the budget counted within its bound, and took the process
// to about twice the budget (bench/memory_after_burst.sh, its mixed and
// kept shapes). So the budget tells what work gave back (note_freed); once
// that adds up to a quarter of the bound on freed pages, a thread of its own
// asks the allocator how many it holds and, past the bound, has it give them
// back at once. A steady stream reuses what it frees: its freed pages stay
// under the bound, and it pays only the looks.
//
// A thread going idle gives back its cache. Each thread keeps blocks it
// freed in a cache of its own for its next allocations (up to 20 of each
// size to 32 KiB), emptied only bit by bit as the same thread goes on
// allocating: a thread left idle after a burst keeps its cache, and the
// pages under it, for as long as it stays idle. After 4 000 requests had
// waited for database connections, the 64 threads of the SQL and store lanes
// and the carriers held 23 MiB that way 30 s after the last one ended, three
// quarters of what the process held above idle
// (bench/key_fairness.sh, the waiting shapes). So a carrier (waiting in a
// socket share or not), the executor's watch thread and a lane's thread
// that ran work and then had nothing to do for a second give their caches
// back (give_back_thread_cache), and decay gives the pages back as it does
// any freed page; a thread with work keeps its cache. A lane's thread idle
// for longer leaves (host/runtime/blocking_lane.cpp), and its stack and its
// cache's own room go with it.
//
// Large blocks stay with the allocator for reuse. A request's body, its read
// room and an answer come and go with their request: mapped apart from the
// heap, as this process once ran them from 32 KiB on, each paid a mapping, its
// page faults and an unmapping on every request, which left large bodies 2 to
// 12 times slower on a virtual machine, where unmapping also flushes every
// core's address translations (bench/large_bodies_and_answers.sh,
// bench/HISTORY.md); reused, no request maps anything.
//
// The threads share a few arenas (narenas). A burst of requests has its
// bodies, read rooms and parses made on whichever carrier reads or runs them,
// and each arena keeps its own freed room between the blocks still held (what
// a connection keeps for its next request), so the free room grows with the
// arenas: with an arena a thread, 10 000 keyed 60 KiB bodies at once peaked at
// 1.6 to 1.9 times the memory budget above start, most of it free in the
// arenas. Shared, arenas reuse each other's freed room; the sharing costs a
// wait for an arena's lock on an allocation a thread's own cache does not
// serve, which is why there are not fewer still.

#include <cstddef>
#include <optional>

namespace vesk::host::runtime {

// What jemalloc runs with, as it reports it.
struct AllocatorSettings {
  bool background_threads = false;  // its purging threads are running
  unsigned arenas = 0;
  long dirty_decay_ms = 0;
  long muzzy_decay_ms = 0;
  bool operator==(const AllocatorSettings&) const = default;
};

// Empty where jemalloc is not the process's allocator.
[[nodiscard]] std::optional<AllocatorSettings> allocator_settings() noexcept;

// Bytes the program holds from the allocator now: neither freed blocks nor
// those the threads' caches keep for reuse count. 0 without jemalloc.
[[nodiscard]] std::size_t allocated_bytes() noexcept;

// Gives every freed page back to the system now rather than by decay, the
// calling thread's cache emptied first: for a measurement that must count
// what work takes again of memory freed before it. Walks every arena, so
// never on a carrier. Does nothing without jemalloc.
void return_freed_pages() noexcept;

// Gives the blocks the calling thread's cache keeps back to the arenas, for
// a thread that is going idle: their pages then go back by decay. Cheap for a
// thread that has cached little; does nothing without jemalloc.
void give_back_thread_cache() noexcept;

// From now on, the allocator's freed pages are given back at once past
// `bytes` (the memory budget sets a quarter of itself), looked at once the
// counted work given back since the last look reaches a quarter of that.
// The first call starts the thread that looks; 0 looks no more. Does nothing
// without jemalloc.
void bound_freed_pages(std::size_t bytes);
// Counted work gave back `bytes` (MemoryBudget::give_back): a few atomic
// operations, and a wake of the looking thread at most once a quarter of
// the bound.
void note_freed(std::size_t bytes) noexcept;

// Starts jemalloc's purging threads again in a child forked from this
// process, which has none of them (a fork leaves every other thread behind):
// for a child that goes on to serve as the server does. Does nothing without
// jemalloc.
void restart_allocator_threads() noexcept;

}  // namespace vesk::host::runtime
