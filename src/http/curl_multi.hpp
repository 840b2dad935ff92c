#pragma once
// Transfers of waiting fibers, driven through libcurl's multi interface by a
// few loop threads of the client's own (half the cores): a fiber hands its
// prepared handle over and is suspended until the transfer ends, so no thread
// waits on the network. A transfer that finds no free descriptor for its
// socket, or the process's outbound sockets at their share of the open-files
// limit (host::runtime::split_open_files), waits for one instead of failing.

#include <chrono>
#include <cstddef>
#include <memory>

namespace vesk::http {

// The outbound sockets the process's clients hold now, in use or kept alive.
[[nodiscard]] std::size_t outbound_sockets_open() noexcept;

class CurlMulti {
 public:
  CurlMulti();
  // No transfer may be under way.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Runs the prepared easy handle to its end, as curl_easy_perform would, and
  // answers its CURLcode. The handle is the caller's again afterwards.
  // `timeout` is the one the handle was given (CURLOPT_TIMEOUT_MS): time spent
  // waiting for a descriptor counts against it, and a transfer still waiting
  // when it runs out ends with CURLE_OPERATION_TIMEDOUT.
  [[nodiscard]] int perform(void* easy, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
