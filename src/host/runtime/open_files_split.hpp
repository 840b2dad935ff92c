#pragma once
// How the process's open-files limit is shared out between the callers'
// connections, the sockets of the calls their routes make to outside
// services, and everything else the process opens.
//
// A route that calls out holds two descriptors while its call runs: its
// caller's connection and one outbound socket (libcurl's; measured, a call
// opens that one socket and shares its transfer group's two-socket wake-up
// pair with 63 others; a name resolved anew holds two more while it runs).
// So however the limit is split, no more than half of it can be proxied at
// once. The split sizes the connection cap so that one peer, held to nine
// tenths of it (the last tenth is kept for new peers), still reaches that
// half; the outbound calls get what the cap and the reserve leave, so a
// connection the cap admits never finds its descriptor taken by a call out,
// and a call past the outbound share waits for the socket a finished call
// frees instead of taking one the listener needs. Everything else (the
// listeners and loops, logs, the store's and the SQL pools' connections,
// children's pipes, the transfer groups' wake-up pairs, resolutions) comes
// out of the reserve.

#include <cstddef>
#include <optional>

namespace vesk::host::runtime {

struct OpenFilesSplit {
  std::size_t connections = 0;  // callers' connections and the spool files they hold
  std::size_t outbound = 0;     // outbound call sockets, in use or kept alive
  std::size_t reserve = 0;      // everything else
};

// The split of `limit` descriptors: a sixteenth (at least 128) kept as the
// reserve, and of the rest three fifths for connections, two fifths for
// outbound sockets (from 2 048 on: nine and six sixteenths). A limit too
// small for that leaves each side 16 at least.
[[nodiscard]] OpenFilesSplit split_open_files(std::size_t limit) noexcept;

// The process's soft open-files limit now; none when it is unlimited.
[[nodiscard]] std::optional<std::size_t> open_files_limit() noexcept;

}  // namespace vesk::host::runtime
