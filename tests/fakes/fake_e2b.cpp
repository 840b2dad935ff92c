#include "fakes/fake_e2b.hpp"

#include <cstdint>

namespace vesk::fakes {
namespace {

std::string str(const json::Object& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

Reply connect_error(const std::string& code, int status) {
  return Reply::json(json::Object{{"code", code}, {"message", code}}, status);
}

}  // namespace

FakeE2B::FakeE2B(std::string api_key, std::string domain)
    : api_key_(std::move(api_key)), domain_(std::move(domain)), sandbox_domain_("sbx." + domain_) {
  execute_ = [](const std::string&) { return Run{}; };
  server_.on("POST", "/v2/sandboxes", [this](const RecordedRequest& request) {
    if (request.header("X-API-KEY") != api_key_) return Reply::json(json::Object{{"message", "Invalid API key"}}, 401);
    // NewSandboxV2: the v1 body without "secure" (a v2 sandbox is always secured).
    static const std::set<std::string> kMembers{"templateID", "timeout", "autoPause", "allow_internet_access",
                                                "network",    "metadata", "envVars",  "mcp",
                                                "autoResume", "volumeMounts"};
    json::Value body;
    try {
      body = request.json();
    } catch (const std::exception&) {
      return Reply::json(json::Object{{"code", 400}, {"message", "Request body is not JSON"}}, 400);
    }
    if (!body.is_object()) return Reply::json(json::Object{{"code", 400}, {"message", "Body must be an object"}}, 400);
    const auto& object = body.as_object();
    for (const auto& member : object) {
      if (!kMembers.contains(std::string(member.key()))) {
        return Reply::json(json::Object{{"code", 400}, {"message", "unknown field " + std::string(member.key())}}, 400);
      }
    }
    if (str(object, "templateID").empty()) {
      return Reply::json(json::Object{{"code", 400}, {"message", "templateID is required"}}, 400);
    }
    // The service keeps a sandbox 15 s unless asked otherwise, at most a day.
    std::int64_t lifetime = 15;
    if (const auto* timeout = object.if_contains("timeout")) {
      if (!timeout->is_int64() || timeout->as_int64() < 0 || timeout->as_int64() > 86400) {
        return Reply::json(json::Object{{"code", 400}, {"message", "timeout must be 0 to 86400 seconds"}}, 400);
      }
      lifetime = timeout->as_int64();
    }
    std::lock_guard lock(mutex_);
    ++created_;
    last_create_ = object;
    alive_ = true;
    ends_at_ = std::chrono::steady_clock::now() + advanced_ + std::chrono::seconds(lifetime);
    json::Object answer{{"sandboxID", kSandboxId},    {"templateID", str(object, "templateID")},
                        {"clientID", "client"},       {"envdVersion", "0.2.0"},
                        {"domain", sandbox_domain_},  {"trafficAccessToken", kTrafficToken},
                        {"envdAccessToken", kAccessToken}};
    return Reply::json(answer, 201);
  });
  server_.on_regex("DELETE", "/sandboxes/([^/]+)", [this](const RecordedRequest& request) {
    if (request.header("X-API-KEY") != api_key_) return Reply::json(json::Object{{"message", "Invalid API key"}}, 401);
    std::lock_guard lock(mutex_);
    if (request.matches[1] != kSandboxId || !alive_ || std::chrono::steady_clock::now() + advanced_ >= ends_at_) {
      return Reply::json(json::Object{{"code", 404}, {"message", "sandbox not found"}}, 404);
    }
    ++killed_;
    alive_ = false;
    return Reply::text("", 204);
  });
  server_.on("POST", "/files", [this](const RecordedRequest& request) {
    if (auto refused = sandbox_refusal(request, false)) return *refused;
    auto path = request.query_param("path");
    const auto* file = request.file("file");
    if (!path || request.query_param("username") != "user" || file == nullptr) {
      return Reply::text("bad upload", 400);
    }
    std::lock_guard lock(mutex_);
    files_[*path] = file->content;
    return Reply::json(json::Array{json::Object{{"name", file->filename}, {"path", *path}, {"type", "file"}}});
  });
  server_.on("GET", "/files", [this](const RecordedRequest& request) {
    if (auto refused = sandbox_refusal(request, false)) return *refused;
    auto path = request.query_param("path");
    std::lock_guard lock(mutex_);
    auto it = path ? files_.find(*path) : files_.end();
    if (it == files_.end()) return Reply::json(json::Object{{"message", "file not found"}}, 404);
    Reply reply = Reply::text(it->second);
    reply.content_type = "application/octet-stream";
    return reply;
  });
  server_.on_regex("POST", "/filesystem\\.Filesystem/(\\w+)", [this](const RecordedRequest& request) {
    return rpc(request.matches[1], request);
  });
  server_.on("POST", "/execute", [this](const RecordedRequest& request) {
    if (auto refused = sandbox_refusal(request, true)) return *refused;
    auto body = request.json();
    std::string code = body.is_object() ? str(body.as_object(), "code") : std::string();
    std::function<Run(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      executed_.push_back(code);
      handler = execute_;
    }
    Run run = handler(code);
    std::string lines;
    for (const auto& message : run.messages) lines += json::dump(json::Value(message)) + "\n";
    lines += "{\"type\":\"end_of_execution\"}\n";
    std::lock_guard lock(mutex_);
    for (const auto& [path, content] : run.created_files) {
      bool is_dir = path.ends_with("/");
      std::string clean = is_dir ? path.substr(0, path.size() - 1) : path;
      if (is_dir) directories_.insert(clean); else files_[clean] = content;
      for (auto& [id, watcher] : watchers_) {
        const std::string& dir = watcher.first;
        if (clean.starts_with(dir + "/")) {
          watcher.second.push_back(json::Object{{"name", clean.substr(dir.size() + 1)}, {"type", "EVENT_TYPE_CREATE"}});
        }
      }
    }
    Reply reply = Reply::text(lines);
    reply.content_type = "application/x-ndjson";
    return reply;
  });
}

std::optional<Reply> FakeE2B::sandbox_refusal(const RecordedRequest& request, bool interpreter) const {
  std::lock_guard lock(mutex_);
  if (!alive_ || std::chrono::steady_clock::now() + advanced_ >= ends_at_) {
    return Reply::json(json::Object{{"code", 502}, {"message", "The sandbox was not found"}, {"sandboxId", kSandboxId}},
                       502);
  }
  const bool token_ok = request.header("X-Access-Token") == kAccessToken;
  const bool traffic_ok = !interpreter || request.header("E2B-Traffic-Access-Token") == kTrafficToken;
  if (request.header("Authorization") != "Basic dXNlcjo=" || !token_ok || !traffic_ok) {
    return interpreter || request.path == "/files" ? Reply::text("unauthorized", 401)
                                                   : connect_error("unauthenticated", 401);
  }
  return std::nullopt;
}

Reply FakeE2B::rpc(const std::string& method, const RecordedRequest& request) {
  if (auto refused = sandbox_refusal(request, false)) return *refused;
  if (request.header("Connect-Protocol-Version") != "1" ||
      request.header("Content-Type").find("application/json") == std::string::npos) {
    return connect_error("invalid_argument", 400);
  }
  auto body = request.json();
  if (!body.is_object()) return connect_error("invalid_argument", 400);
  const auto& object = body.as_object();
  std::lock_guard lock(mutex_);
  if (method == "MakeDir") {
    std::string path = str(object, "path");
    if (path.empty() || path[0] != '/') return connect_error("invalid_argument", 400);
    if (directories_.count(path) != 0) return connect_error("already_exists", 409);
    directories_.insert(path);
    return Reply::json(json::Object{{"entry", json::Object{{"name", path}, {"type", "FILE_TYPE_DIRECTORY"}}}});
  }
  if (method == "Stat") {
    std::string path = str(object, "path");
    if (auto it = files_.find(path); it != files_.end()) {
      return Reply::json(json::Object{{"entry", json::Object{{"name", path},
                                                              {"type", "FILE_TYPE_FILE"},
                                                              {"path", path},
                                                              {"size", std::to_string(it->second.size())}}}});
    }
    if (directories_.count(path) != 0) {
      return Reply::json(json::Object{{"entry", json::Object{{"name", path}, {"type", "FILE_TYPE_DIRECTORY"}}}});
    }
    return connect_error("not_found", 404);
  }
  if (method == "CreateWatcher") {
    std::string path = str(object, "path");
    if (directories_.count(path) == 0) return connect_error("not_found", 404);
    std::string id = "watcher-" + std::to_string(next_watcher_++);
    watchers_[id] = {path, {}};
    return Reply::json(json::Object{{"watcherId", id}});
  }
  if (method == "GetWatcherEvents" || method == "RemoveWatcher") {
    auto it = watchers_.find(str(object, "watcherId"));
    if (it == watchers_.end()) return connect_error("not_found", 404);
    if (method == "RemoveWatcher") {
      watchers_.erase(it);
      return Reply::json(json::Object{});
    }
    json::Array events;
    for (auto& event : it->second.second) events.emplace_back(std::move(event));
    it->second.second.clear();
    return Reply::json(json::Object{{"events", std::move(events)}});
  }
  return connect_error("unimplemented", 404);
}

std::string FakeE2B::remap_entries() const {
  return server_.remap_entry("api." + domain_) + "," +
         server_.remap_entry("49983-" + std::string(kSandboxId) + "." + sandbox_domain_) + "," +
         server_.remap_entry("49999-" + std::string(kSandboxId) + "." + sandbox_domain_);
}

json::Object FakeE2B::last_create() const {
  std::lock_guard lock(mutex_);
  return last_create_;
}

void FakeE2B::advance_clock(std::chrono::seconds by) {
  std::lock_guard lock(mutex_);
  advanced_ += by;
}

void FakeE2B::on_execute(std::function<Run(const std::string& code)> handler) {
  std::lock_guard lock(mutex_);
  execute_ = std::move(handler);
}

std::vector<std::string> FakeE2B::executed_code() const {
  std::lock_guard lock(mutex_);
  return executed_;
}

std::map<std::string, std::string> FakeE2B::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

int FakeE2B::created_sandboxes() const {
  std::lock_guard lock(mutex_);
  return created_;
}

int FakeE2B::killed_sandboxes() const {
  std::lock_guard lock(mutex_);
  return killed_;
}

std::set<std::string> FakeE2B::directories() const {
  std::lock_guard lock(mutex_);
  return directories_;
}

}  // namespace vesk::fakes
