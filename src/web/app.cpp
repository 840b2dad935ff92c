#include "web/app.hpp"

#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/requester_scope.hpp"
#include "web/errors.hpp"
#include "web/path_template.hpp"
#include "web/stop_answer.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <typeinfo>
#include <unordered_map>

namespace vesk::web {

struct App::Entry {
  RouteEntry info;
  std::optional<PathTemplate> path_template;      // routes
  std::vector<PathTemplate::Kind> kinds;          // specificity, also for mounts
  bool has_parameters = false;                    // a route whose path has parameters
  // What every path the entry takes starts with: a route's text up to its first
  // parameter (all of it when it has none), a mount's prefix.
  std::string_view literal_prefix;
  mutable std::atomic<const Entry*> next{nullptr};  // the entry registered after this one
};

// A route without parameters takes exactly the path that is its text, and is more
// specific than any other entry taking that path (each of those has a parameter
// or a mount's rest where it has a literal), so such routes are found by the path
// alone; the others are tried one by one, cheaply turned away by their prefix.
struct App::Index {
  std::unordered_map<std::string_view, std::vector<const Entry*>> literal;  // in registration order
  std::vector<const Entry*> patterned;  // routes with parameters and mounts, in registration order
  const Entry* last = nullptr;          // the last entry of the chain covered
};

namespace {

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool allows(const std::vector<std::string>& methods, const std::string& method) {
  for (const auto& m : methods) {
    // A GET route also answers HEAD; the transport leaves the body out.
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  }
  return false;
}

// The rest of `path` below `prefix`, or nullopt when the mount does not take it.
std::optional<std::string_view> below_prefix(std::string_view path, std::string_view prefix) {
  if (path.size() <= prefix.size() || !path.starts_with(prefix) || path[prefix.size()] != '/') return std::nullopt;
  return path.substr(prefix.size());
}

std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type->name();
  std::free(demangled);
  return name;
}

// A line logged while this lives names `request` through the context it is
// logged in, never by hand. Served by the transport, a request's route runs
// in its context already and nothing is opened; served in-process (a
// forwarded call, a test), a context naming it is opened for the line.
class NamedRequest {
 public:
  explicit NamedRequest(const Request& request) {
    if (host::logged_request_id() == request.request_id) return;
    scope_.emplace(std::make_shared<host::runtime::Requester>(std::function<bool()>{}, host::runtime::Deadline{},
                                                              request.request_id));
  }

 private:
  std::optional<host::runtime::RequesterScope> scope_;
};

}  // namespace

App::App()
    : middleware_(std::make_shared<const std::vector<Middleware>>()),
      mappers_(std::make_shared<const std::vector<ErrorMapper>>()) {}

App::~App() = default;

void App::add_route(std::string path, std::vector<std::string> methods, Handler handler, RouteOptions options) {
  if (methods.empty()) throw std::invalid_argument("route \"" + path + "\" needs at least one method");
  if (!handler) throw std::invalid_argument("route \"" + path + "\" needs a handler");
  auto entry = std::make_shared<Entry>();
  entry->path_template.emplace(path);
  entry->kinds = entry->path_template->kinds();
  entry->has_parameters = std::any_of(entry->kinds.begin(), entry->kinds.end(),
                                      [](PathTemplate::Kind kind) { return kind != PathTemplate::Kind::literal; });
  for (auto& m : methods) m = upper(std::move(m));
  entry->info = RouteEntry{RouteEntry::Kind::route, std::move(path), std::move(methods), std::move(handler),
                           std::move(options), nullptr};
  const std::string_view text = entry->info.path;
  entry->literal_prefix = text.substr(0, text.find('{'));
  std::unique_lock lock(mutex_);
  append(std::move(entry));
}

void App::get(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"GET"}, std::move(handler), std::move(options));
}
void App::post(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"POST"}, std::move(handler), std::move(options));
}
void App::put(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"PUT"}, std::move(handler), std::move(options));
}
void App::patch(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"PATCH"}, std::move(handler), std::move(options));
}
void App::del(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"DELETE"}, std::move(handler), std::move(options));
}
void App::head(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"HEAD"}, std::move(handler), std::move(options));
}
void App::options(std::string path, Handler handler, RouteOptions options) {
  add_route(std::move(path), {"OPTIONS"}, std::move(handler), std::move(options));
}

void App::mount(std::string prefix, std::shared_ptr<App> app) {
  if (!app) throw std::invalid_argument("mount \"" + prefix + "\" needs an application");
  if (app.get() == this) throw std::invalid_argument("an application cannot be mounted on itself");
  if (prefix.size() < 2 || prefix.front() != '/' || prefix.back() == '/' ||
      prefix.find_first_of("{}") != std::string::npos) {
    throw std::invalid_argument("mount prefix must look like \"/name\": \"" + prefix + "\"");
  }
  auto entry = std::make_shared<Entry>();
  entry->kinds = PathTemplate(prefix).kinds();
  entry->kinds.push_back(PathTemplate::Kind::rest);
  entry->info = RouteEntry{RouteEntry::Kind::mount, std::move(prefix), {}, {}, {}, std::move(app)};
  entry->literal_prefix = entry->info.path;
  std::unique_lock lock(mutex_);
  append(std::move(entry));
}

void App::append(std::shared_ptr<const Entry> entry) {
  const Entry* added = entry.get();
  entries_.push_back(std::move(entry));
  // Published once complete: a request reading the chain sees the whole entry.
  if (last_ == nullptr) {
    first_.store(added, std::memory_order_release);
  } else {
    last_->next.store(added, std::memory_order_release);
  }
  last_ = added;
  revision_.fetch_add(1, std::memory_order_release);
}

void App::check_keys_with(KeyCheck check) {
  auto held = check ? std::make_shared<const KeyCheck>(std::move(check)) : nullptr;
  std::unique_lock lock(mutex_);
  key_check_ = std::move(held);
}

std::shared_ptr<const KeyCheck> App::key_check() const {
  std::shared_lock lock(mutex_);
  return key_check_;
}

void App::use(Middleware middleware) {
  if (!middleware) throw std::invalid_argument("middleware must be callable");
  std::unique_lock lock(mutex_);
  auto next = std::make_shared<std::vector<Middleware>>(*middleware_);
  next->push_back(std::move(middleware));
  middleware_ = std::move(next);
  has_middleware_.store(true, std::memory_order_release);
}

void App::add_error_mapper(ErrorMapper mapper) {
  if (!mapper) throw std::invalid_argument("error mapper must be callable");
  std::unique_lock lock(mutex_);
  auto next = std::make_shared<std::vector<ErrorMapper>>(*mappers_);
  next->push_back(std::move(mapper));
  mappers_ = std::move(next);
}

std::vector<RouteEntry> App::routes() const {
  std::shared_lock lock(mutex_);
  std::vector<RouteEntry> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e->info);
  return out;
}

Response App::handle(Request& request) const {
  if (request.request_id.empty()) request.request_id = new_request_id();
  try {
    return dispatch(request);
  } catch (...) {
    // The exception text may carry whatever the failed call held (URLs,
    // credentials), so the log names only its type and the request.
    const NamedRequest named(request);
    host::logger("web")->error("{} {}{} failed with an unhandled {}", request.method, request.root_path,
                               request.path, current_exception_type());
    return error_response(500, "Internal Server Error");
  }
}

Response App::dispatch(Request& request) const {
  // No chain to build: the route is the only link. Middleware is only ever
  // added, so once the flag is set the list read below is not empty.
  if (!has_middleware_.load(std::memory_order_acquire)) return route_mapped(request);
  // Route failures are answered inside the middleware chain, so middleware sees
  // an error answer like any other; failures of middleware itself are mapped here.
  try {
    return through_middleware(request, [this](Request& r) { return route_mapped(r); });
  } catch (...) {
    if (auto answer = map_error(std::current_exception(), request)) return std::move(*answer);
    throw;
  }
}

Response App::through_middleware(Request& request, const Next& last) const {
  std::shared_ptr<const std::vector<Middleware>> middleware;
  {
    std::shared_lock lock(mutex_);
    middleware = middleware_;
  }
  if (middleware->empty()) return last(request);
  std::vector<Next> chain(middleware->size() + 1);
  chain.back() = last;
  for (std::size_t i = middleware->size(); i-- > 0;) {
    chain[i] = [&mw = (*middleware)[i], &next = chain[i + 1]](Request& r) { return mw(r, next); };
  }
  return chain.front()(request);
}

HeadVerdict App::check_through_middleware(const HeadCheck& check, const Request& head) const {
  Request request = head;
  std::optional<HeadVerdict> reached;
  HeadVerdict verdict;
  try {
    Response answer = through_middleware(request, [&check, &reached](Request& seen) {
      reached = check(seen);
      // Stands in for the route's answer; nobody receives it.
      return Response{};
    });
    if (reached) return std::move(*reached);
    verdict.refusal = std::move(answer);
  } catch (...) {
    verdict.refusal = map_error(std::current_exception(), request);
    if (!verdict.refusal) verdict.refusal = error_response(500, "Internal Server Error");
  }
  return verdict;
}

Response App::route_mapped(Request& request) const {
  try {
    return route(request);
  } catch (...) {
    if (auto answer = map_error(std::current_exception(), request)) return std::move(*answer);
    throw;
  }
}

const App::Index& App::current_index() const {
  const Index* index = index_.load(std::memory_order_acquire);
  if (index != nullptr) {
    const Entry* after = index->last == nullptr ? first_.load(std::memory_order_acquire)
                                                : index->last->next.load(std::memory_order_acquire);
    if (after == nullptr) return *index;
  }
  return rebuild_index();
}

const App::Index& App::rebuild_index() const {
  std::unique_lock lock(mutex_);
  // Another request may have rebuilt it meanwhile.
  if (const Index* index = index_.load(std::memory_order_relaxed); index != nullptr && index->last == last_) {
    return *index;
  }
  auto index = std::make_unique<Index>();
  for (const auto& entry : entries_) {
    if (entry->info.kind == RouteEntry::Kind::route && !entry->has_parameters) {
      index->literal[entry->info.path].push_back(entry.get());
    } else {
      index->patterned.push_back(entry.get());
    }
  }
  index->last = last_;
  const Index& built = *index;
  indexes_.push_back(std::move(index));
  index_.store(&built, std::memory_order_release);
  return built;
}

namespace {

void add_allowed(std::vector<std::string>& allowed, const std::vector<std::string>& methods) {
  for (const auto& m : methods) {
    allowed.push_back(m);
    if (m == "GET") allowed.emplace_back("HEAD");
  }
}

}  // namespace

const App::Entry* App::best_match(const Request& request, std::vector<std::string>* allowed) const {
  const Index& index = current_index();
  const std::string_view path = request.path;
  if (const auto it = index.literal.find(path); it != index.literal.end()) {
    for (const Entry* entry : it->second) {
      // The most specific there is; of equals the first registered.
      if (allows(entry->info.methods, request.method)) return entry;
      if (allowed != nullptr) add_allowed(*allowed, entry->info.methods);
    }
  }
  const Entry* best = nullptr;
  for (const Entry* entry : index.patterned) {
    if (!path.starts_with(entry->literal_prefix)) continue;
    const bool is_mount = entry->info.kind == RouteEntry::Kind::mount;
    const bool path_fits =
        is_mount ? below_prefix(path, entry->info.path).has_value() : entry->path_template->match(path);
    if (!path_fits) continue;
    if (!is_mount && !allows(entry->info.methods, request.method)) {
      if (allowed != nullptr) add_allowed(*allowed, entry->info.methods);
      continue;
    }
    if (!best || std::lexicographical_compare(entry->kinds.begin(), entry->kinds.end(), best->kinds.begin(),
                                              best->kinds.end())) {
      best = entry;
    }
  }
  return best;
}

HeadCheck App::head_check(const Request& request) const {
  std::vector<std::string> allowed;
  const Entry* const best = best_match(request, &allowed);
  HeadCheck check;
  if (!best) {
    // Nobody would read the body: the answer is known now.
    check = [refusal = unrouted(std::move(allowed))](const Request&) { return HeadVerdict{refusal, {}, false}; };
  } else if (best->info.kind == RouteEntry::Kind::route &&
             !best->info.options.head_check) {
    check = [parses = best->info.options.parses_body](const Request&) {
      return HeadVerdict{.open = true, .parses_body = parses};
    };
  } else if (best->info.kind == RouteEntry::Kind::route) {
    const RouteOptions& options = best->info.options;
    check = [this, check = options.head_check, parses = options.parses_body](const Request& head) {
      HeadVerdict verdict;
      verdict.parses_body = parses;
      try {
        verdict.passed = check(head);
        verdict.max_body_bytes = verdict.passed.max_body_bytes;
      } catch (...) {
        verdict.refusal = map_error(std::current_exception(), head);
        if (!verdict.refusal) verdict.refusal = error_response(500, "Internal Server Error");
      }
      return verdict;
    };
  } else {
    Request below = request;
    below.root_path += best->info.path;
    below.path = std::string(*below_prefix(request.path, best->info.path));
    auto inner = best->info.app->head_check(below);
    // The sub-application sees the path below its mount, as its routes do.
    check = [inner = std::move(inner), prefix = best->info.path](const Request& head) {
      Request moved = head;
      moved.root_path += prefix;
      moved.path = moved.path.substr(std::min(prefix.size(), moved.path.size()));
      return inner(moved);
    };
  }
  if (!has_middleware_.load(std::memory_order_acquire)) return check;
  return [this, check = std::move(check)](const Request& head) { return check_through_middleware(check, head); };
}

Response App::unrouted(std::vector<std::string> allowed) {
  if (allowed.empty()) return error_response(404, "Not Found");
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  return error_response(405, "Method Not Allowed", {{"allow", allow}});
}

Response App::route(Request& request) const {
  std::vector<std::string> allowed;
  const Entry* const best = best_match(request, &allowed);
  if (!best) return unrouted(std::move(allowed));
  if (best->info.kind == RouteEntry::Kind::route) {
    Params params;
    if (best->has_parameters) (void)best->path_template->match(request.path, &params);
    request.path_params = std::move(params);
    return best->info.handler(request);
  }
  // Below a mount the sub-application sees only the rest of the path; put the
  // request back afterwards for middleware that looks at it again.
  std::string saved_path = std::move(request.path);
  const auto saved_root = request.root_path;
  request.path = std::string(*below_prefix(saved_path, best->info.path));
  request.root_path += best->info.path;
  struct Restore {
    Request& r;
    std::string& path;
    const std::string& root;
    ~Restore() {
      r.path = std::move(path);
      r.root_path = root;
    }
  } restore{request, saved_path, saved_root};
  return best->info.app->dispatch(request);
}

std::optional<Response> App::map_error(const std::exception_ptr& error, const Request& request) const {
  std::shared_ptr<const std::vector<ErrorMapper>> mappers;
  {
    std::shared_lock lock(mutex_);
    mappers = mappers_;
  }
  for (const auto& mapper : *mappers) {
    if (auto answer = mapper(error, request)) return answer;
  }
  try {
    std::rethrow_exception(error);
  } catch (const ErrorAnswer& answer) {
    return answer.to_response();
  } catch (const host::runtime::WorkStopped& stopped) {
    return stop_answer(stopped).to_response();
  } catch (const host::VeskException& e) {
    const int status = e.status_code() >= 400 && e.status_code() <= 599 ? e.status_code() : 500;
    return error_response(status, e.message());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vesk::web
