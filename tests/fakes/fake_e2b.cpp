#include "fakes/fake_e2b.hpp"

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

FakeE2B::FakeE2B(std::string api_key, std::string domain) : api_key_(std::move(api_key)), domain_(std::move(domain)) {
  execute_ = [](const std::string&) { return Run{}; };
  server_.on("POST", "/sandboxes", [this](const RecordedRequest& request) {
    if (request.header("X-API-KEY") != api_key_) return Reply::json(json::Object{{"message", "Invalid API key"}}, 401);
    auto body = request.json();
    if (!body.is_object() || str(body.as_object(), "templateID").empty()) {
      return Reply::json(json::Object{{"message", "templateID is required"}}, 400);
    }
    std::lock_guard lock(mutex_);
    ++created_;
    return Reply::json(json::Object{{"sandboxID", kSandboxId},
                                    {"templateID", str(body.as_object(), "templateID")},
                                    {"clientID", "client"},
                                    {"envdVersion", "0.2.0"},
                                    {"envdAccessToken", kAccessToken}},
                       201);
  });
  server_.on_regex("DELETE", "/sandboxes/([^/]+)", [this](const RecordedRequest& request) {
    if (request.header("X-API-KEY") != api_key_) return Reply::json(json::Object{{"message", "Invalid API key"}}, 401);
    if (request.matches[1] != kSandboxId) return Reply::json(json::Object{{"message", "not found"}}, 404);
    std::lock_guard lock(mutex_);
    ++killed_;
    return Reply::text("", 204);
  });
  server_.on("POST", "/files", [this](const RecordedRequest& request) {
    if (!daemon_caller_ok(request)) return Reply::text("unauthorized", 401);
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
    if (!daemon_caller_ok(request)) return Reply::text("unauthorized", 401);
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
    if (!daemon_caller_ok(request)) return Reply::text("unauthorized", 401);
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

bool FakeE2B::daemon_caller_ok(const RecordedRequest& request) const {
  return request.header("Authorization") == "Basic dXNlcjo=" && request.header("X-Access-Token") == kAccessToken;
}

Reply FakeE2B::rpc(const std::string& method, const RecordedRequest& request) {
  if (!daemon_caller_ok(request)) return connect_error("unauthenticated", 401);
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
  return server_.remap_entry("api." + domain_) + "," + server_.remap_entry("49983-" + std::string(kSandboxId) + "." + domain_) +
         "," + server_.remap_entry("49999-" + std::string(kSandboxId) + "." + domain_);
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
