#pragma once
// How much of what a connection sent its peer has taken into its receive
// buffer, as the kernel counts it.

#include <cstdint>
#include <optional>

namespace vesk::web {

// The bytes the peer of TCP socket `fd` has acknowledged since the
// connection began; nullopt when the kernel does not say.
[[nodiscard]] std::optional<std::uint64_t> peer_acknowledged_bytes(int fd) noexcept;

}  // namespace vesk::web
