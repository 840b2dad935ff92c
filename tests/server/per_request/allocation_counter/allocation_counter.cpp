// Preloaded (LD_PRELOAD) into a program under test: counts every block the program
// takes from the heap, whatever asks for it (operator new, the C library, libraries
// written in C), into a counter in the file VESK_ALLOCATION_COUNTER_FILE names, which
// the test maps as well and reads while the program runs.
//
// The blocks themselves come from the program's own allocator, unchanged, and go back
// through its own free and operator delete, which this leaves alone: jemalloc's extended
// calls (mallocx and its kin) where the program runs on it, the C library's otherwise.
// jemalloc's operator new takes its blocks without calling malloc, so operator new is
// counted here too, every form of it.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
void* __libc_malloc(std::size_t bytes);
void* __libc_calloc(std::size_t count, std::size_t bytes);
void* __libc_realloc(void* block, std::size_t bytes);
void* __libc_memalign(std::size_t alignment, std::size_t bytes);
// jemalloc's, found in the program when it runs on jemalloc, null otherwise.
[[gnu::weak]] void* mallocx(std::size_t bytes, int flags);
[[gnu::weak]] void* rallocx(void* block, std::size_t bytes, int flags);
[[gnu::weak]] void dallocx(void* block, int flags);
}

namespace {

// jemalloc's flags (<jemalloc/jemalloc.h>): fill with zeros; align to 2^n.
constexpr int kZeroed = 0x40;
int aligned_to(std::size_t alignment) { return __builtin_ctzl(alignment); }

std::atomic<unsigned long>* counter = nullptr;

void count() {
  if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
}

[[gnu::constructor]] void map_counter() {
  const char* path = std::getenv("VESK_ALLOCATION_COUNTER_FILE");
  if (path == nullptr) return;
  const int fd = ::open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* shared = ::mmap(nullptr, sizeof(std::atomic<unsigned long>), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (shared != MAP_FAILED) counter = static_cast<std::atomic<unsigned long>*>(shared);
}

// A block of `bytes` (mallocx takes no empty request), aligned to `alignment` when
// that is given: uncounted, as each caller below counts its call.
void* allocate(std::size_t bytes, std::size_t alignment = 0, bool zeroed = false) {
  if (mallocx != nullptr) {
    const int flags = (zeroed ? kZeroed : 0) | (alignment != 0 ? aligned_to(alignment) : 0);
    return mallocx(bytes == 0 ? 1 : bytes, flags);
  }
  if (alignment != 0) return __libc_memalign(alignment, bytes);
  return zeroed ? __libc_calloc(1, bytes) : __libc_malloc(bytes);
}

void* take(std::size_t bytes, std::size_t alignment = 0, bool zeroed = false) {
  count();
  return allocate(bytes, alignment, zeroed);
}

void* take_or_throw(std::size_t bytes, std::size_t alignment = 0) {
  void* block = take(bytes, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

extern "C" {

void* malloc(std::size_t bytes) { return take(bytes); }

void* calloc(std::size_t count_of, std::size_t bytes) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count_of, bytes, &total)) {
    count();
    errno = ENOMEM;
    return nullptr;
  }
  return take(total, 0, true);
}

void* realloc(void* block, std::size_t bytes) {
  count();
  if (mallocx == nullptr) return __libc_realloc(block, bytes);
  if (block == nullptr) return allocate(bytes);
  if (bytes == 0) {  // as the C library does: the block is freed
    dallocx(block, 0);
    return nullptr;
  }
  return rallocx(block, bytes, 0);
}

void* memalign(std::size_t alignment, std::size_t bytes) { return take(bytes, alignment); }

void* aligned_alloc(std::size_t alignment, std::size_t bytes) { return take(bytes, alignment); }

int posix_memalign(void** block, std::size_t alignment, std::size_t bytes) {
  count();
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* taken = allocate(bytes, alignment);
  if (taken == nullptr) return ENOMEM;
  *block = taken;
  return 0;
}

}  // extern "C"

void* operator new(std::size_t bytes) { return take_or_throw(bytes); }
void* operator new[](std::size_t bytes) { return take_or_throw(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
  return take_or_throw(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
  return take_or_throw(bytes, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return take(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return take(bytes); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return take(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return take(bytes, static_cast<std::size_t>(alignment));
}
