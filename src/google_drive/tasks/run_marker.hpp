#pragma once
// The mark of a summary run in progress, in the shared cache, so that a
// request arriving meanwhile (on any server) joins the run instead of
// starting a second one. The mark names its run and collects the callback
// URLs of the requests that joined; it expires after a lifetime, so a run
// that died without ending it blocks nothing for longer than that.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesk::host {
class CacheService;
}

namespace vesk::google_drive::tasks {

class RunMarker {
 public:
  enum class Claim {
    kClaimed,  // no run was marked: this run is now
    kJoined,   // another run is marked; the callback URLs were added to it
  };

  // Keeps a reference to `cache`.
  RunMarker(host::CacheService& cache, std::string key, std::chrono::seconds lifetime);

  // Marks `run_id` with `callback_urls`, or adds the URLs (each once) to the
  // run marked already. Atomic across processes sharing the cache.
  [[nodiscard]] Claim claim_or_join(const std::string& run_id, const std::vector<std::string>& callback_urls);
  // Whether a run is marked.
  [[nodiscard]] bool running();
  // Ends the mark of `run_id` and answers the callback URLs it collected;
  // nothing when the mark is gone or names another run (whose mark stays).
  std::optional<std::vector<std::string>> finish(const std::string& run_id);

 private:
  host::CacheService& cache_;
  std::string key_;
  std::chrono::seconds lifetime_;
};

}  // namespace vesk::google_drive::tasks
