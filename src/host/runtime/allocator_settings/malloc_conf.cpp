// jemalloc's settings for the whole process, in every program the build makes.
// jemalloc reads this global once, at its start, which comes with the first
// allocation, before main and before any constructor of ours may run: so it is
// a constant, fixed when the program is linked. MALLOC_CONF in the environment
// is read after it, and what it sets wins (MALLOC_CONF=narenas:8, say, on a
// machine with many more cores). Why each one: host/runtime/allocator.hpp.
//
//   background_thread:true  jemalloc's own threads give freed pages back, never
//                           a carrier nor whichever thread frees the last block
//   narenas:4               the threads share four arenas, which reuse each
//                           other's freed room: what one for two cores (at
//                           least two) gives on the 8-core machine it was
//                           measured on, a constant for the reason above
//   dirty_decay_ms:1000     a freed page unused for about a second goes back
//   muzzy_decay_ms:0        ...at once and for good, not left to the kernel to
//                           take lazily (and counted resident until it does)

extern "C" {
// The name and type jemalloc declares: a definition here takes the place of
// its own empty one.
const char* malloc_conf = "background_thread:true,narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
