#include "code_interpreter/sandbox/e2b_sandbox.hpp"

#include "code_interpreter/sandbox/beneath.hpp"
#include "code_interpreter/sandbox/e2b_creation.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/requester_scope.hpp"
#include "http/client.hpp"
#include "http/errors.hpp"
#include "http/url.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vesk::code_interpreter::sandbox {
namespace {

using namespace std::chrono_literals;

constexpr int kDaemonPort = 49983;
constexpr int kInterpreterPort = 49999;
// How long the service keeps a sandbox when the run has no deadline of its
// own: the longest run's time (its 300 s, 150 s around it, 240 s for
// packages). A run with a deadline asks for what is left of it instead.
constexpr std::chrono::seconds kLongestRunTime{300 + 150 + 240};
// Beyond the run's deadline: time for our kill to arrive, so the sandbox is
// never gone before the run has finished with it.
constexpr std::chrono::seconds kLifetimeMargin{30};
// The longest lifetime the service grants every account.
constexpr std::chrono::seconds kLongestLifetime{3600};
constexpr std::chrono::milliseconds kCallTimeout = 30s;
// Time on top of the run's own limit for the answer to arrive.
constexpr std::chrono::seconds kRunMargin = 15s;
constexpr std::chrono::seconds kInstallTimeout = 240s;
// An upload's time grows with its size: a floor for the exchange itself, and
// the bytes at the slowest rate a working link to the service is taken to
// keep (512 KiB/s, about 4 Mbit/s); slower than that, the link counts as broken.
constexpr std::chrono::seconds kUploadFloor = 30s;
constexpr std::uint64_t kSlowestUploadBytesPerSecond = 512 << 10;

std::chrono::milliseconds upload_time(std::uint64_t bytes) {
  return kUploadFloor + std::chrono::milliseconds(bytes * 1000 / kSlowestUploadBytesPerSecond);
}
constexpr const char* kSandboxUser = "user";

// Keeps a file's bytes in the pieces its writer hands over (small ones joined), to be
// uploaded from where they are: the file is held once, never grown in one buffer that
// moves as it grows nor copied into the request.
struct PieceSink final : ByteSink {
  static constexpr std::size_t kJoinBelow = 64 << 10;

  void write(std::string_view piece) override {
    if (piece.empty()) return;
    if (!pieces.empty() && pieces.back()->size() + piece.size() <= kJoinBelow) {
      pieces.back()->append(piece);
    } else {
      pieces.push_back(std::make_shared<std::string>(piece));
    }
  }
  std::vector<std::shared_ptr<std::string>> pieces;
};

// A form-data parameter's value in its quoted form, as browsers (and libcurl) write it.
std::string quoted_form_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

bool is_host_label_text(std::string_view text, bool dots_allowed) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              (dots_allowed && c == '.');
    if (!ok) return false;
  }
  return text.front() != '.' && text.back() != '.' && text.front() != '-';
}

std::string text_of(const json::Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (value.is_null()) return {};
  return json::dump(value);
}

std::string member_text(const json::Object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? std::string() : text_of(it->value());
}

// The message a failed call answers with, without anything we sent.
std::string service_message(const http::Response& response) {
  try {
    auto body = response.json();
    if (body.is_object()) {
      if (auto message = member_text(body.as_object(), "message"); !message.empty()) return message;
    }
  } catch (const std::exception&) {
  }
  return response.body.substr(0, 300);
}

[[noreturn]] void throw_service_error(std::string_view what, const http::Response& response) {
  throw std::runtime_error("E2B " + std::string(what) + " failed (HTTP " + std::to_string(response.status) +
                           "): " + service_message(response));
}

// A path in the sandbox for a caller's path: relative ones start at the
// working directory; ".." is refused.
std::string sandbox_path(std::string_view path) {
  if (path.starts_with("/")) return "/" + clean_relative_path(path);
  std::string relative = clean_relative_path(path);
  return relative.empty() ? std::string(kE2BWorkingDirectory) : std::string(kE2BWorkingDirectory) + "/" + relative;
}

struct Endpoints {
  std::string api;          // https://api.<domain>
  std::string daemon;       // https://49983-<id>.<sandbox domain>
  std::string interpreter;  // https://49999-<id>.<sandbox domain>
};

// What the service answered a creation with: the sandbox, where it lives and
// the tokens that guard it.
struct CreatedSandbox {
  std::string id;
  std::string domain;          // the sandbox's own; the configured one when none was answered
  std::string access_token;    // guards the daemon (and the interpreter) of a secured sandbox
  std::string traffic_token;   // guards traffic to the sandbox's other ports; may be empty
};

class E2BSession {
 public:
  E2BSession(std::shared_ptr<http::Client> client, E2BSettings settings, CreatedSandbox sandbox)
      : client_(std::move(client)), settings_(std::move(settings)), sandbox_(std::move(sandbox)) {
    endpoints_.api = "https://api." + settings_.domain;
    endpoints_.daemon = "https://" + std::to_string(kDaemonPort) + "-" + sandbox_.id + "." + sandbox_.domain;
    endpoints_.interpreter = "https://" + std::to_string(kInterpreterPort) + "-" + sandbox_.id + "." + sandbox_.domain;
  }

  [[nodiscard]] const Endpoints& endpoints() const { return endpoints_; }
  [[nodiscard]] const std::string& sandbox_id() const { return sandbox_.id; }

  http::Response perform(http::Request request) const {
    if (request.url.starts_with(endpoints_.api)) {
      request.headers.set("X-API-KEY", settings_.api_key);
    } else {
      // The daemon knows its user by HTTP basic authentication without a password.
      request.headers.set("Authorization", "Basic " + host::crypto::base64_encode(std::string(kSandboxUser) + ":"));
      request.headers.set("X-Access-Token", sandbox_.access_token);
      if (request.url.starts_with(endpoints_.interpreter) && !sandbox_.traffic_token.empty()) {
        request.headers.set("E2B-Traffic-Access-Token", sandbox_.traffic_token);
      }
    }
    return client_->perform(request);
  }

  // A unary call of the daemon's Connect RPC interface with a JSON body.
  http::Response rpc(std::string_view method, json::Object body) const {
    http::Request request;
    request.method = "POST";
    request.url = endpoints_.daemon + "/" + std::string(method);
    request.headers.set("Connect-Protocol-Version", "1");
    request.body = http::JsonBody{json::Value(std::move(body))};
    request.timeout = kCallTimeout;
    return perform(std::move(request));
  }

  static std::string rpc_code(const http::Response& response) {
    try {
      auto body = response.json();
      if (body.is_object()) return member_text(body.as_object(), "code");
    } catch (const std::exception&) {
    }
    return {};
  }

 private:
  std::shared_ptr<http::Client> client_;
  E2BSettings settings_;
  CreatedSandbox sandbox_;
  Endpoints endpoints_;
};

class E2BWatch final : public WatchHandle {
 public:
  E2BWatch(std::shared_ptr<E2BSession> session, std::string watcher_id)
      : session_(std::move(session)), watcher_id_(std::move(watcher_id)) {}

  std::vector<FileEvent> get_new_events() override {
    auto response = session_->rpc("filesystem.Filesystem/GetWatcherEvents", {{"watcherId", watcher_id_}});
    if (!response.ok()) throw_service_error("watcher events", response);
    std::vector<FileEvent> events;
    auto body = response.json();
    if (!body.is_object()) return events;
    auto it = body.as_object().find("events");
    if (it == body.as_object().end() || !it->value().is_array()) return events;
    for (const auto& item : it->value().as_array()) {
      if (!item.is_object()) continue;
      FileEvent event;
      event.name = member_text(item.as_object(), "name");
      event.type = member_text(item.as_object(), "type") == "EVENT_TYPE_CREATE" ? FileEventType::kCreate
                                                                                  : FileEventType::kOther;
      events.push_back(std::move(event));
    }
    return events;
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    auto response = session_->rpc("filesystem.Filesystem/RemoveWatcher", {{"watcherId", watcher_id_}});
    if (!response.ok()) throw_service_error("watcher removal", response);
  }

 private:
  std::shared_ptr<E2BSession> session_;
  std::string watcher_id_;
  bool stopped_ = false;
};

// The code-interpreter server answers a run as one JSON object per line.
ExecutionResult read_run(const std::string& code, const std::string& body) {
  ExecutionResult result;
  result.code = code;
  result.status = kStatusSuccess;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
    json::Value message;
    try {
      message = json::parse(line);
    } catch (const json::ParseError&) {
      throw std::runtime_error("E2B code run answered something that is not JSON");
    }
    if (!message.is_object()) continue;
    const auto& object = message.as_object();
    std::string type = member_text(object, "type");
    if (type == "stdout") {
      result.stdout_text += member_text(object, "text");
    } else if (type == "stderr") {
      result.stderr_text += member_text(object, "text");
    } else if (type == "error") {
      result.status = kStatusError;
      std::string name = member_text(object, "name");
      std::string value = member_text(object, "value");
      result.error = value.empty() ? name : name + ": " + value;
      std::string traceback = member_text(object, "traceback");
      if (!traceback.empty()) result.stderr_text += traceback;
    }
  }
  return result;
}

class E2BSandbox final : public Sandbox {
 public:
  explicit E2BSandbox(std::shared_ptr<E2BSession> session) : session_(std::move(session)) {}
  ~E2BSandbox() override {
    try {
      terminate();
    } catch (const std::exception& error) {
      host::logger("code_interpreter")->warn("Could not terminate E2B sandbox: {}", error.what());
    }
  }

  ExecutionResult execute_code(const std::string& code, int timeout_seconds,
                               const std::vector<Attachment>& files) override {
    for (const auto& file : files) upload(file.filename, {std::make_shared<std::string>(file.data)});
    auto started = std::chrono::steady_clock::now();
    http::Request request;
    request.method = "POST";
    request.url = session_->endpoints().interpreter + "/execute";
    request.body = http::JsonBody{json::Object{{"code", code}, {"language", "python"}}};
    request.timeout = std::chrono::seconds(timeout_seconds) + kRunMargin;
    http::Response response;
    try {
      response = session_->perform(std::move(request));
    } catch (const http::TimeoutError&) {
      ExecutionResult result;
      result.code = code;
      result.status = kStatusTimeout;
      result.error = "Execution timed out after " + std::to_string(timeout_seconds) + " seconds";
      result.duration_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      return result;
    }
    if (!response.ok()) throw_service_error("code run", response);
    ExecutionResult result = read_run(code, response.body);
    result.duration_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    return result;
  }

  // The service takes a file in one upload: it is gathered first, within
  // the limit its maker keeps to.
  void write_file(const std::string& name, const FileWriter& writer) override {
    PieceSink gathered;
    host::runtime::run_blocking([&] { writer(gathered); });
    upload(name, std::move(gathered.pieces));
  }

  FileContent download_file(const std::string& path, std::uint64_t max_bytes) override {
    const std::string where = sandbox_path(path);
    FileContent content;
    // Asked first, so a directory or a huge file is never fetched.
    auto stat = session_->rpc("filesystem.Filesystem/Stat", {{"path", where}});
    if (stat.status == 404 || E2BSession::rpc_code(stat) == "not_found") return content;
    if (!stat.ok()) throw_service_error("file lookup", stat);
    auto body = stat.json();
    const json::Object* entry = nullptr;
    if (body.is_object()) {
      auto it = body.as_object().find("entry");
      if (it != body.as_object().end() && it->value().is_object()) entry = &it->value().as_object();
    }
    if (entry == nullptr || member_text(*entry, "type") != "FILE_TYPE_FILE") return content;
    std::uint64_t size = 0;
    try {
      size = std::stoull(member_text(*entry, "size").empty() ? "0" : member_text(*entry, "size"));
    } catch (const std::exception&) {
      size = 0;
    }
    if (size > max_bytes) {
      content.kind = FileContent::Kind::kTooLarge;
      content.size = size;
      return content;
    }
    http::Request request;
    request.method = "GET";
    request.url = session_->endpoints().daemon + "/files";
    request.query = {{"path", where}, {"username", kSandboxUser}};
    request.timeout = kCallTimeout;
    auto response = session_->perform(std::move(request));
    if (!response.ok()) throw_service_error("file download", response);
    if (response.body.size() > max_bytes) {
      content.kind = FileContent::Kind::kTooLarge;
      content.size = response.body.size();
      return content;
    }
    content.kind = FileContent::Kind::kFile;
    content.size = response.body.size();
    content.data = std::move(response.body);
    return content;
  }

  void make_dir(const std::string& path) override {
    auto response = session_->rpc("filesystem.Filesystem/MakeDir", {{"path", sandbox_path(path)}});
    if (response.ok() || E2BSession::rpc_code(response) == "already_exists") return;
    throw_service_error("directory creation", response);
  }

  std::unique_ptr<WatchHandle> watch_dir(const std::string& path, bool recursive) override {
    auto response =
        session_->rpc("filesystem.Filesystem/CreateWatcher", {{"path", sandbox_path(path)}, {"recursive", recursive}});
    if (!response.ok()) throw_service_error("watcher creation", response);
    auto body = response.json();
    std::string id = body.is_object() ? member_text(body.as_object(), "watcherId") : std::string();
    if (id.empty()) throw std::runtime_error("E2B watcher creation answered no watcher id");
    return std::make_unique<E2BWatch>(session_, id);
  }

  // The sandbox costs the account until it is killed, so the kill goes out
  // whatever became of the requester (hung up, out of time), under a short
  // limit of its own.
  void terminate() override {
    if (terminated_) return;
    terminated_ = true;
    http::Request request;
    request.method = "DELETE";
    request.url = session_->endpoints().api + "/sandboxes/" + http::path_segment(session_->sandbox_id());
    request.timeout = kCallTimeout;
    auto response = host::runtime::run_detached("killing an E2B sandbox",
                                                [&] { return session_->perform(std::move(request)); });
    // Already gone is what we wanted.
    if (!response.ok() && response.status != 404) throw_service_error("sandbox termination", response);
  }

  void install(const std::vector<std::string>& packages) {
    // The names travel as JSON data and reach pip as an argument vector, so a
    // name can never become code or shell syntax.
    json::Array names;
    for (const auto& name : packages) names.emplace_back(name);
    std::string literal = json::dump_python(json::Value(json::dump_python(json::Value(std::move(names)))));
    std::string code =
        "import json, subprocess, sys\n"
        "r = subprocess.run([sys.executable, '-m', 'pip', 'install', '--quiet', *json.loads(" + literal + ")],"
        " capture_output=True, text=True)\n"
        "if r.returncode:\n"
        "    raise RuntimeError(r.stderr[-2000:])\n";
    http::Request request;
    request.method = "POST";
    request.url = session_->endpoints().interpreter + "/execute";
    request.body = http::JsonBody{json::Object{{"code", code}, {"language", "python"}}};
    request.timeout = kInstallTimeout;
    auto response = session_->perform(std::move(request));
    if (!response.ok()) throw_service_error("package installation", response);
    auto result = read_run(code, response.body);
    if (result.status != kStatusSuccess) {
      throw std::runtime_error("Installing additional packages failed: " + result.error);
    }
  }

 private:
  // One file as the form's "file" part, sent from its pieces between the form's framing.
  void upload(const std::string& filename, std::vector<std::shared_ptr<std::string>> pieces) {
    std::string name = filename.substr(filename.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..") throw std::invalid_argument("attachment without a file name");
    const std::string boundary = "vesk-" + host::crypto::random_token(24);
    http::SegmentedBody body;
    body.content_type = "multipart/form-data; boundary=" + boundary;
    body.segments.reserve(pieces.size() + 2);
    const auto add = [&body](std::shared_ptr<const std::string> bytes) {
      const std::size_t length = bytes->size();
      body.segments.push_back({std::move(bytes), 0, length});
    };
    add(std::make_shared<const std::string>("--" + boundary +
                                            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                            quoted_form_value(name) +
                                            "\"\r\nContent-Type: application/octet-stream\r\n\r\n"));
    for (auto& piece : pieces) add(std::move(piece));
    add(std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n"));
    const std::uint64_t bytes = body.size();
    http::Request request;
    request.method = "POST";
    request.url = session_->endpoints().daemon + "/files";
    request.query = {{"path", "/files/" + name}, {"username", kSandboxUser}};
    request.body = std::move(body);
    request.timeout = upload_time(bytes);
    auto response = session_->perform(std::move(request));
    if (!response.ok()) throw_service_error("file upload", response);
  }

  std::shared_ptr<E2BSession> session_;
  bool terminated_ = false;
};

// Seconds the sandbox must live: to the end of the run's time (the
// requester's deadline) and the kill after it.
std::int64_t lifetime_seconds() {
  // Read in the clock's own unit and rounded up: rounded down, the sandbox
  // would end up to a second before the run's deadline plus the margin.
  const auto left = host::runtime::current_context().deadline().cap(
      std::chrono::duration_cast<host::runtime::Deadline::Clock::duration>(kLongestRunTime));
  const auto needed = std::chrono::ceil<std::chrono::seconds>(left) + kLifetimeMargin;
  return std::min<std::chrono::seconds>(needed, kLongestLifetime).count();
}

// The sandbox a creation's answer describes, killed when it is let go.
// Throws std::runtime_error for a refused creation or an answer that names
// no usable sandbox.
std::unique_ptr<E2BSandbox> sandbox_answered(const http::Response& response, std::shared_ptr<http::Client> client,
                                             const E2BSettings& settings) {
  if (!response.ok()) throw_service_error("sandbox creation", response);
  auto body = response.json();
  if (!body.is_object()) throw std::runtime_error("E2B sandbox creation answered no sandbox");
  const json::Object& answer = body.as_object();
  CreatedSandbox created{.id = member_text(answer, "sandboxID"),
                         .domain = member_text(answer, "domain"),
                         .access_token = member_text(answer, "envdAccessToken"),
                         .traffic_token = member_text(answer, "trafficAccessToken")};
  // The id and domain become part of host names: anything else would send our calls elsewhere.
  if (!is_host_label_text(created.id, false) || created.id.size() > 63) {
    throw std::runtime_error("E2B sandbox creation answered an unusable sandbox id");
  }
  if (created.domain.empty()) created.domain = settings.domain;
  if (!is_host_label_text(created.domain, true)) {
    throw std::runtime_error("E2B sandbox creation answered an unusable sandbox domain");
  }
  const bool unguarded = created.access_token.empty();
  auto sandbox = std::make_unique<E2BSandbox>(std::make_shared<E2BSession>(std::move(client), settings, std::move(created)));
  // A secured sandbox always comes with its token; one without would be
  // open to anyone who learns its address. Killed on the way out.
  if (unguarded) throw std::runtime_error("E2B created a sandbox without an access token");
  return sandbox;
}

}  // namespace

E2BSandboxFactory::E2BSandboxFactory(std::shared_ptr<http::Client> client,
                                     std::shared_ptr<host::runtime::Executor> executor, E2BSettings settings)
    : client_(std::move(client)), executor_(std::move(executor)), settings_(std::move(settings)) {
  if (!client_ || !executor_) throw std::invalid_argument("the E2B backend needs an HTTP client and an executor");
  if (settings_.api_key.empty()) throw std::invalid_argument("E2B_API_KEY is not configured.");
  if (!is_host_label_text(settings_.domain, true)) throw std::invalid_argument("E2B_DOMAIN is not a host name.");
}

std::unique_ptr<Sandbox> E2BSandboxFactory::create(const SandboxOptions& options) {
  http::Request request;
  request.method = "POST";
  request.url = "https://api." + settings_.domain + "/v2/sandboxes";
  request.headers.set("X-API-KEY", settings_.api_key);
  std::string template_id = options.template_id.empty() ? std::string(kDefaultE2BTemplate) : options.template_id;
  const std::int64_t lifetime = lifetime_seconds();
  // The v2 creation's body, as the service defines it. A v2 sandbox is always
  // secured: its daemon takes only calls that carry the access token the
  // creation answers with.
  request.body = http::JsonBody{json::Object{{"templateID", template_id}, {"timeout", lifetime}}};
  // The run waits for the answer as long as its own time lasts. The answer
  // is awaited longer, as long as the sandbox asked for would live: one that
  // comes after the run stopped waiting names a sandbox nobody will use,
  // which is killed then.
  auto response = await_creation(client_, *executor_, std::move(request), std::chrono::seconds(lifetime),
                                 [client = client_, settings = settings_](const http::Response& late) {
                                   if (late.ok()) (void)sandbox_answered(late, client, settings);
                                 });
  auto sandbox = sandbox_answered(response, client_, settings_);
  // Answered in time, but the requester may have left meanwhile: killed on the way out.
  host::runtime::stop_if_requester_left();
  if (options.additional_packages && !options.additional_packages->empty()) {
    sandbox->install(*options.additional_packages);
  }
  return sandbox;
}

}  // namespace vesk::code_interpreter::sandbox
