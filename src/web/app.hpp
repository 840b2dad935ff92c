#pragma once
// The web application: routes per method on path templates, mounted
// sub-applications, middleware around everything, and one place where
// exceptions become answers. Routes, mounts and middleware may be added while
// requests are being served.

#include "host/runtime/memory_budget.hpp"
#include "host/runtime/mutex.hpp"
#include "json/json.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

#include <any>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::web {

class App;

// A route function. Dependencies are plain calls at its start (read_json,
// read_form, a key check); one that throws ends the request with its answer.
using Handler = std::function<Response(Request&)>;
using Next = std::function<Response(Request&)>;
// Sees the request before routing and the answer after; may change the
// request, answer by itself without calling `next`, or change the answer.
using Middleware = std::function<Response(Request&, const Next& next)>;
// Turns an exception into an answer, or std::nullopt when it is not its kind.
using ErrorMapper = std::function<std::optional<Response>(const std::exception_ptr&, const Request&)>;

// What a route's head check verified about the caller: whose share the
// request's bytes count against from then on (none: the caller's address
// still pays), and the verified caller itself, which the transport hands to
// the route in Request::verified so that the route does not check it again.
struct HeadPass {
  std::optional<host::runtime::MemoryOwner> memory_owner;
  std::any verified;
  // The most body bytes (after content decoding) the route takes from this
  // caller, or std::nullopt for the server's limit: a route that also serves
  // callers without a valid key gives them only the room their requests need.
  std::optional<std::size_t> max_body_bytes;
};

struct RouteOptions {
  std::string name;
  std::vector<std::string> tags;
  bool include_in_schema = true;
  // What the API description says about the route (summary, answers by status,
  // body schema); routing ignores it.
  json::Object doc;
  // Runs on the request's head (no body, no path parameters) once the head is
  // in and before the transport reads a body that has not arrived yet; throws
  // to refuse (a key check), and then the body is never read. It runs inside
  // the middleware of every app on the way, as the route does, so it sees the
  // head exactly as the route will see the request (a header a middleware
  // rewrites, rewritten); its `next` runs the check in place of the route. The
  // route function runs afterwards as usual, given what the check verified.
  std::function<HeadPass(const Request&)> head_check;
  // The route parses its body while it still holds the text (a JSON body, a
  // form whose parts it copies out): the two are held at once, and a text of
  // long strings, or a form's files, parses to about its size again. The
  // transport answers a body that could never fit beside a parse its size
  // 413 at once, before any share or wait, rather than busy while others
  // hold room it would never get.
  bool parses_body = false;
};

// What a route decided from a request's head.
struct HeadVerdict {
  std::optional<Response> refusal;  // the answer, when the request is refused
  std::optional<std::size_t> max_body_bytes;  // a bound tighter than the server's
  // The route checks nothing from the head (it takes callers without a key):
  // the transport gives its body only the room it keeps for such routes.
  bool open = false;
  HeadPass passed;  // what the check verified, when it let the request on
  // The route parses its body beside its text (RouteOptions::parses_body).
  bool parses_body = false;
};

// A route's head check bound to the error mapping of the apps above it.
using HeadCheck = std::function<HeadVerdict(const Request&)>;

// Whether `key`, the client key a request's head names, is one the server's
// key check verifies (a master key, or a client's key the store knows). It
// may wait (a store look-up, on its lane): the transport calls it on a
// carrier, for a head it holds on the strength of that key before the
// route's own check runs (web/key_lookups.hpp).
using KeyCheck = std::function<bool(std::string_view key)>;

// One row of the route list, in registration order.
struct RouteEntry {
  enum class Kind { route, mount };
  Kind kind = Kind::route;
  std::string path;                  // template of a route, prefix of a mount
  std::vector<std::string> methods;  // route only
  Handler handler;                   // route only
  RouteOptions options;              // route only
  std::shared_ptr<App> app;          // mount only
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Throws std::invalid_argument for a bad template or an empty method list.
  // The same path and method may be registered again; the first one answers.
  void add_route(std::string path, std::vector<std::string> methods, Handler handler, RouteOptions options = {});
  void get(std::string path, Handler handler, RouteOptions options = {});
  void post(std::string path, Handler handler, RouteOptions options = {});
  void put(std::string path, Handler handler, RouteOptions options = {});
  void patch(std::string path, Handler handler, RouteOptions options = {});
  void del(std::string path, Handler handler, RouteOptions options = {});
  void head(std::string path, Handler handler, RouteOptions options = {});
  void options(std::string path, Handler handler, RouteOptions options = {});

  // `app` answers every request whose path is `prefix` + "/" + anything; it sees
  // the rest (with its leading '/') as path and `prefix` appended to root_path.
  // `prefix` starts with '/', does not end with one and has no parameters.
  void mount(std::string prefix, std::shared_ptr<App> app);

  // The first middleware added is the outermost.
  void use(Middleware middleware);

  // Mappers are asked in the order added, before the built-in kinds.
  void add_error_mapper(ErrorMapper mapper);
  template <class E, class F>
  void on_exception(F fn) {
    add_error_mapper([fn = std::move(fn)](const std::exception_ptr& error, const Request& request) -> std::optional<Response> {
      try {
        std::rethrow_exception(error);
      } catch (const E& e) {
        return fn(e, request);
      } catch (...) {
      }
      return std::nullopt;
    });
  }

  [[nodiscard]] std::vector<RouteEntry> routes() const;
  // How many routes and mounts were added so far. Entries are only ever
  // added, so a document built from `routes()` stays right while this holds.
  [[nodiscard]] std::size_t revision() const noexcept { return revision_.load(std::memory_order_acquire); }

  // Serves one request. Unknown path: 404 {"detail":"Not Found"}; known path,
  // other method: 405 with Allow. ErrorAnswer, host::VeskException and mapped
  // exceptions become their answers; anything else becomes 500 {"detail":
  // "Internal Server Error"} and an error log line naming the request id.
  [[nodiscard]] Response handle(Request& request) const;

  // What the head of `request` decides before its body is read (routing by
  // method and path only): the check of the route that would serve it; for a
  // route without one a check answering `open`; for a request no route takes
  // one answering its 404 or 405. Cheap: routing only, the check itself runs
  // when called.
  [[nodiscard]] HeadCheck head_check(const Request& request) const;

  // As `handle`, but an exception no mapper knows leaves here: a parent app
  // (or an in-process caller) decides what it means.
  [[nodiscard]] Response dispatch(Request& request) const;

  // The check of a client key alone the transport may ask before a route's
  // own (none until set: every head then waits for its route's check).
  void check_keys_with(KeyCheck check);
  [[nodiscard]] std::shared_ptr<const KeyCheck> key_check() const;

 private:
  struct Entry;
  struct Match;

  [[nodiscard]] Response route(Request& request) const;
  // The answer to a request no route takes: 404, or 405 naming `allowed`.
  [[nodiscard]] static Response unrouted(std::vector<std::string> allowed);
  // Runs `last` inside this app's middleware, first added outermost.
  [[nodiscard]] Response through_middleware(Request& request, const Next& last) const;
  // `check` run inside this app's middleware on a copy of the head; an answer a
  // middleware gives without calling `next` refuses the request.
  [[nodiscard]] HeadVerdict check_through_middleware(const HeadCheck& check, const Request& head) const;
  // `route`, its failures answered by the error mappers; one no mapper knows leaves.
  [[nodiscard]] Response route_mapped(Request& request) const;
  struct Index;
  // Entries are only ever added, so the one found lives as long as the app.
  [[nodiscard]] const Entry* best_match(const Request& request, std::vector<std::string>* allowed) const;
  // The index of every entry added so far, rebuilt first when entries came since the last one.
  [[nodiscard]] const Index& current_index() const;
  [[nodiscard]] const Index& rebuild_index() const;
  [[nodiscard]] std::optional<Response> map_error(const std::exception_ptr& error, const Request& request) const;

  // Adds `entry` to the list and to the chain requests read; the caller holds mutex_.
  void append(std::shared_ptr<const Entry> entry) VESK_REQUIRES(mutex_);

  mutable host::runtime::SharedThreadMutex mutex_;
  std::vector<std::shared_ptr<const Entry>> entries_ VESK_GUARDED_BY(mutex_);
  // The same entries as a chain in registration order, read by requests without the
  // lock: entries are only ever appended, so a reader sees a prefix of the list.
  std::atomic<const Entry*> first_{nullptr};
  const Entry* last_ VESK_GUARDED_BY(mutex_) = nullptr;
  std::atomic<std::size_t> revision_{0};
  // The look-up table requests read without the lock, covering the chain up to its
  // `last`. Built by the first request that finds entries added after it; the tables
  // it replaces stay (a request may still be reading one) until the app goes, which
  // costs little as routes are added at start-up and seldom after. Guarded by mutex_.
  mutable std::atomic<const Index*> index_{nullptr};
  mutable std::vector<std::unique_ptr<const Index>> indexes_ VESK_GUARDED_BY(mutex_);
  std::shared_ptr<const std::vector<Middleware>> middleware_ VESK_GUARDED_BY(mutex_);
  // Set once the first middleware is in: until then a request skips the lock.
  std::atomic<bool> has_middleware_{false};
  std::shared_ptr<const std::vector<ErrorMapper>> mappers_ VESK_GUARDED_BY(mutex_);
  std::shared_ptr<const KeyCheck> key_check_ VESK_GUARDED_BY(mutex_);
};

}  // namespace vesk::web
