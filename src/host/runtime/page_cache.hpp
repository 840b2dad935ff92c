#pragma once
// Whether a range of a file is in the page cache now: a read of it (a
// sendfile(2) included) then copies from memory and waits for no disk. A
// question the kernel answers from its own tables, reading nothing, so a
// carrier may ask it before it sends from a file and hand the range to a
// lane only when the disk would be read.
//
// The answer holds when it is given: pages may be dropped right after under
// memory pressure, so a caller asks again before each send that follows a
// wait.

#include <cstddef>
#include <optional>

#include <sys/types.h>

namespace vesk::host::runtime {

// Whether every page of `length` bytes of `fd` from `offset` is in the page
// cache (an empty range is). Asks cachestat(2) where the kernel has it (6.5
// and later), else maps the range for mincore(2); false when neither can
// tell, so that a caller errs towards the lane.
[[nodiscard]] bool pages_resident(int fd, off_t offset, std::size_t length) noexcept;

// The two ways apart, for tests of each: nullopt when the kernel (or a
// filter of system calls) does not offer the call.
[[nodiscard]] std::optional<bool> pages_resident_by_cachestat(int fd, off_t offset, std::size_t length) noexcept;
[[nodiscard]] std::optional<bool> pages_resident_by_mapping(int fd, off_t offset, std::size_t length) noexcept;

}  // namespace vesk::host::runtime
