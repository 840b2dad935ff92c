#pragma once
// A loopback HTTP server for tests: plays scripted answers and records every
// request. Fakes of outside services register their routes on one of these and
// tests point the client at it through VESK_UPSTREAM_REMAP.

#include "fakes/hang_guard.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::fakes {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The value of one hexadecimal digit (either case), or -1: the fakes decode
// %XX and =XX escapes with it.
[[nodiscard]] int hex_value(char c);
// The first value named `name`, or nothing.
[[nodiscard]] std::optional<std::string> pair_value(const Pairs& pairs, std::string_view name);
// Every byte but the unreserved ones as %XX, for query and form values the
// fakes write into the URLs they answer with.
[[nodiscard]] std::string percent_encode(std::string_view text);

// One part of a multipart/form-data body.
struct RecordedFile {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded, without the query
  std::string target;  // path and query exactly as sent
  Pairs query;         // decoded, in the order sent
  Pairs headers;       // in the order received
  std::string body;
  std::vector<RecordedFile> files;   // multipart parts, by name
  std::vector<std::string> matches;  // regex route: [0] the whole path, then each group
  int remote_port = 0;               // tells connections apart
  std::size_t arrival = 0;           // its place in the order the server recorded requests

  // First value of the header (case-insensitive name); empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  [[nodiscard]] bool has_header(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
  // The body read as application/x-www-form-urlencoded.
  [[nodiscard]] Pairs form() const;
  // The multipart part of that name, or null.
  [[nodiscard]] const RecordedFile* file(std::string_view name) const;
  // The body as JSON; throws json::ParseError.
  [[nodiscard]] json::Value json() const;
};

struct Reply {
  int status = 200;
  Pairs headers;
  std::string body;
  std::string content_type = "text/plain";
  // The head goes out, then the connection ends before the body: an answer
  // lost on its way after the service acted on the request.
  bool cut = false;

  [[nodiscard]] static Reply json(const json::Value& value, int status = 200);
  [[nodiscard]] static Reply text(std::string body, int status = 200);
  [[nodiscard]] static Reply redirect(std::string location, int status = 302);
  // `reply`, cut after its head.
  [[nodiscard]] static Reply cut_short(Reply reply);
  Reply& with_header(std::string name, std::string value);
};

using Handler = std::function<Reply(const RecordedRequest&)>;
// A check made before any route, as a service's front door refuses a request
// before it looks at the resource: an answer refuses the request.
using Gate = std::function<std::optional<Reply>(const RecordedRequest&)>;
// Which requests a gate acts on.
using RequestFilter = std::function<bool(const RecordedRequest&)>;

class FakeServer {
 public:
  // Listening on 127.0.0.1 at a free port when the constructor returns.
  // Every connection a client keeps open holds one of `threads` until it
  // closes or idles out, as a thread-per-connection service's would.
  explicit FakeServer(std::size_t threads = 64);
  // Releases blocked handlers, then stops and joins the server.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] int port() const noexcept;
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string base_url() const;
  // "<host>=<base_url>": one entry of VESK_UPSTREAM_REMAP sending `host` here.
  [[nodiscard]] std::string remap_entry(std::string_view host) const;

  // Routes. `method` "*" matches any method. The route registered last wins, so
  // a test can override what a service fake set up. Unmatched requests get a
  // JSON 404 and are still recorded.
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);
  // `pattern` (PCRE2, UTF) must match the whole decoded path; its groups arrive
  // in RecordedRequest::matches.
  void on_regex(std::string method, std::string_view pattern, Handler handler);
  // Every request, whatever its route (routes added later too), passes `gate`
  // first; refused requests are still recorded.
  void add_gate(Gate gate);
  // A gate: requests `which` picks wait for release() (or the server's end)
  // before anything answers them, as a service that does not answer does;
  // only the first `times` of them to arrive when it is given (in the order
  // they are recorded, so a test that saw the first arrive finds that one
  // held), else every one.
  void hold(RequestFilter which, std::optional<int> times = std::nullopt);
  // A gate: the next request `which` picks is answered `reply` before any
  // route sees it, as a front end that fails one request does.
  void answer_next(RequestFilter which, Reply reply);

  // Every request so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;
  // True once at least `count` requests have arrived; false if `timeout` ran out first.
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds timeout = vesk::testing::kHangGuard) const;
  // The same for the requests `which` picks.
  [[nodiscard]] bool wait_for_requests(const RequestFilter& which, std::size_t count,
                                       std::chrono::milliseconds timeout = vesk::testing::kHangGuard) const;
  void clear_requests();

  // For handlers that must hang (timeouts): blocks until release() or the
  // server's destruction; false if `timeout` ran out first.
  bool block_until_released(std::chrono::milliseconds timeout = vesk::testing::kHangGuard);
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::fakes
