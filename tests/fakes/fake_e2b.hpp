#pragma once
// A loopback stand-in for the E2B sandbox service: its REST API, the daemon
// inside a sandbox (files, directories, watchers, Connect RPC with JSON) and
// the code-interpreter server, each answering under its real host (remap
// every name of remap_entries() to it). Every sandbox it starts has the id
// kSandboxId and lives under the sandbox domain it answers, which is not the
// API's: only that domain's hosts are remapped here.
//
//   api.<domain>                  POST /v2/sandboxes         X-API-KEY; {"templateID", "timeout", ...}
//                                 DELETE /sandboxes/{id}
//   49983-<id>.<sandbox domain>   POST /files?path&username  multipart "file"
//                                 GET  /files?path&username
//                                 POST /filesystem.Filesystem/{MakeDir,Stat,CreateWatcher,GetWatcherEvents,RemoveWatcher}
//   49999-<id>.<sandbox domain>   POST /execute              {"code", "language"} -> NDJSON lines
//
// Like the service it refuses a create body with a member the API does not
// define (NewSandboxV2 has no "secure") or a lifetime beyond a day; every
// sandbox it creates is secured, as v2 sandboxes are. Daemon and interpreter
// calls need "Authorization: Basic dXNlcjo=" (user "user"), the sandbox's
// "X-Access-Token", and the traffic token ("E2B-Traffic-Access-Token") on the interpreter; 401
// otherwise. A sandbox lives the "timeout" its creation asked for, on a
// clock tests advance (advance_clock): past it, or once killed, its hosts
// answer 502 as the service's edge does.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vesk::fakes {

class FakeE2B {
 public:
  static constexpr const char* kSandboxId = "sbxtest1";
  static constexpr const char* kAccessToken = "envd-secret-token";
  static constexpr const char* kTrafficToken = "traffic-secret-token";

  // `domain`: the API's (api.<domain>); sandboxes live under "sbx.<domain>".
  FakeE2B(std::string api_key, std::string domain);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  // The VESK_UPSTREAM_REMAP entries for the API, daemon and interpreter hosts.
  [[nodiscard]] std::string remap_entries() const;

  // What a run does: the NDJSON lines it answers and the files it creates
  // (absolute path → content; directories end in "/").
  struct Run {
    std::vector<json::Object> messages;
    std::map<std::string, std::string> created_files;
  };
  // Called for each POST /execute with the code; default: prints nothing.
  void on_execute(std::function<Run(const std::string& code)> handler);
  // Every code run, in order (package installation included).
  [[nodiscard]] std::vector<std::string> executed_code() const;
  // Files uploaded or created so far, by absolute path.
  [[nodiscard]] std::map<std::string, std::string> files() const;
  [[nodiscard]] int created_sandboxes() const;
  [[nodiscard]] int killed_sandboxes() const;
  [[nodiscard]] std::set<std::string> directories() const;
  // The body of the last sandbox creation the fake accepted.
  [[nodiscard]] json::Object last_create() const;
  // Moves the fake's clock on, as if that much time had passed: a sandbox
  // whose lifetime it passes is gone. From a run's handler, the run took it.
  void advance_clock(std::chrono::seconds by);

 private:
  // Why a call to a sandbox's host is refused, if it is.
  std::optional<Reply> sandbox_refusal(const RecordedRequest& request, bool interpreter) const;
  Reply rpc(const std::string& method, const RecordedRequest& request);

  std::string api_key_;
  std::string domain_;
  mutable std::mutex mutex_;
  std::function<Run(const std::string&)> execute_;
  std::vector<std::string> executed_;
  std::map<std::string, std::string> files_;
  std::set<std::string> directories_;
  std::map<std::string, std::pair<std::string, std::vector<json::Object>>> watchers_;  // id → (dir, events)
  std::string sandbox_domain_;
  json::Object last_create_;
  bool alive_ = false;
  std::chrono::seconds advanced_{0};  // added to the real clock by advance_clock
  std::chrono::steady_clock::time_point ends_at_;  // on that clock, when the live sandbox's lifetime runs out
  int created_ = 0;
  int killed_ = 0;
  int next_watcher_ = 1;
  FakeServer server_;
};

}  // namespace vesk::fakes
