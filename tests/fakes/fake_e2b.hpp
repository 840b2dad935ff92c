#pragma once
// A loopback stand-in for the E2B sandbox service: its REST API, the daemon
// inside a sandbox (files, directories, watchers, Connect RPC with JSON) and
// the code-interpreter server, each answering under its real host (remap
// every name of hosts() to it). Every sandbox it starts has the id kSandboxId.
//
//   api.<domain>          POST /sandboxes            X-API-KEY; {"templateID", "timeout"}
//                         DELETE /sandboxes/{id}
//   49983-<id>.<domain>   POST /files?path&username  multipart "file"
//                         GET  /files?path&username
//                         POST /filesystem.Filesystem/{MakeDir,Stat,CreateWatcher,GetWatcherEvents,RemoveWatcher}
//   49999-<id>.<domain>   POST /execute              {"code", "language"} -> NDJSON lines
//
// Daemon and interpreter calls need "Authorization: Basic dXNlcjo=" (user
// "user") and the sandbox's "X-Access-Token"; 401 otherwise.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <functional>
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

 private:
  bool daemon_caller_ok(const RecordedRequest& request) const;
  Reply rpc(const std::string& method, const RecordedRequest& request);

  std::string api_key_;
  std::string domain_;
  mutable std::mutex mutex_;
  std::function<Run(const std::string&)> execute_;
  std::vector<std::string> executed_;
  std::map<std::string, std::string> files_;
  std::set<std::string> directories_;
  std::map<std::string, std::pair<std::string, std::vector<json::Object>>> watchers_;  // id → (dir, events)
  int created_ = 0;
  int killed_ = 0;
  int next_watcher_ = 1;
  FakeServer server_;
};

}  // namespace vesk::fakes
