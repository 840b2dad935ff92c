#pragma once
// Transfers of waiting fibers, driven through libcurl's multi interface by a
// few loop threads of the client's own (half the cores): a fiber hands its
// prepared handle over and is suspended until the transfer ends, so no thread
// waits on the network.

#include <memory>

namespace vesk::http {

class CurlMulti {
 public:
  CurlMulti();
  // No transfer may be under way.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Runs the prepared easy handle to its end, as curl_easy_perform would, and
  // answers its CURLcode. The handle is the caller's again afterwards.
  [[nodiscard]] int perform(void* easy);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
