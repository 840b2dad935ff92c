#include "fakes/comes_true.hpp"
#include "fakes/hang_guard.hpp"
#include "host/config_service.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/requester_scope.hpp"
#include "raw_http.hpp"
#include "web/body.hpp"
#include "web/http_server.hpp"
#include "web/in_process_client.hpp"
#include "web/target.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk::web {
namespace {

using testing::accepts_connections;
using vesk::testing::comes_true;
using testing::raw_exchange;
using testing::kHangGuardMs;
using testing::RawConnection;

constexpr std::size_t kMaxBody = 256 * 1024;

// TCP_NODELAY of the server's socket for the peer at `peer_port`, found among
// this process's descriptors (the test client lives in the same process).
int nodelay_of_connection(int server_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int result = -1;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof(local);
    socklen_t peer_len = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(local.sin_port) != server_port || ntohs(peer.sin_port) != peer_port) continue;
    int value = 0;
    socklen_t value_len = sizeof(value);
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &value_len) == 0) result = value;
  }
  closedir(dir);
  return result;
}

json::Value form_summary(const Form& form) {
  json::Object fields;
  for (const auto& [k, v] : form.fields) fields[k] = json::String(v);
  json::Array files;
  for (const auto& f : form.files) {
    files.push_back(json::Object{{"name", f.name},
                                 {"filename", *f.filename},
                                 {"type", f.content_type},
                                 {"size", static_cast<std::int64_t>(f.data.size())}});
  }
  return json::Object{{"fields", fields}, {"files", files}};
}

// One server for the whole executable, with routes for every answer kind.
struct SharedServer {
  std::shared_ptr<App> app = std::make_shared<App>();
  std::unique_ptr<HttpServer> server;
  int port = 0;

  SharedServer() {
    app->post("/echo-json", [](Request& r) { return json_response(json::Object{{"got", read_json(r)}}); });
    app->post("/upload", [](Request& r) { return json_response(form_summary(read_form(r))); });
    app->post("/length", [](Request& r) { return text_response(std::to_string(r.body.size())); });
    app->get("/items/{id}", [](Request& r) {
      return json_response(json::Object{{"id", r.path_params.value_or("id", "")},
                                        {"q", r.query_params.value_or("q", "")},
                                        {"x", r.headers.value_or("x-test", "")}});
    });
    app->get("/redirect", [](Request& r) {
      return redirect_response("/items/1?q=a b", std::stoi(r.query_params.value_or("status", "307")));
    });
    app->get("/file", [](Request&) { return file_response(std::string("%PDF\0bin", 8), "application/pdf", "résumé.pdf"); });
    app->get("/stream", [](Request&) {
      return streaming_response(
          [](const ChunkWriter& write) {
            for (int i = 0; i < 100; ++i) {
              if (!write("chunk-" + std::to_string(i) + "\n")) return;
              write("");  // must not end the transfer
            }
          },
          "text/plain");
    });
    app->get("/stream-broken", [](Request&) {
      return streaming_response(
          [](const ChunkWriter& write) {
            write("partial ");
            throw std::runtime_error("source failed");
          },
          "text/plain");
    });
    app->get("/large", [](Request&) { return text_response(std::string(4000, 'a')); });
    app->get("/crash", [](Request&) -> Response { throw std::logic_error("internal detail"); });
    app->get("/nodelay", [this](Request& r) {
      return text_response(std::to_string(nodelay_of_connection(port, r.remote_port)));
    });
    app->get("/many-fields", [](Request&) {
      Headers fields;
      for (int i = 0; i < 40; ++i) {
        fields.add("X-Field-" + std::to_string(i), std::string(1000, static_cast<char>('a' + i % 26)));
      }
      return text_response("all here", 299, std::move(fields));
    });
    app->get("/bad-header", [](Request&) {
      return text_response("ok", 200, {{"X-Split", "a\r\nInjected: 1"}, {"X-Fine", "yes"}});
    });
    ServerSettings settings;
    settings.max_body_bytes = kMaxBody;
    settings.max_header_count = 20;
    settings.read_timeout_seconds = 2;
    server = std::make_unique<HttpServer>(app, settings);
    port = server->start("127.0.0.1", 0);
  }
};

SharedServer& shared() {
  static SharedServer instance;
  return instance;
}

httplib::Client client() {
  httplib::Client c("127.0.0.1", shared().port);
  c.set_read_timeout(10, 0);
  return c;
}

// The body of the first answer in a raw exchange, by its Content-Length.
std::string first_body(const testing::RawAnswer& answer) {
  const auto at = answer.head.find("Content-Length: ");
  if (at == std::string::npos) return answer.body;
  return answer.body.substr(0, std::stoul(answer.head.substr(at + 16)));
}

TEST(HttpServerTest, SocketAnswersEqualInProcessAnswers) {
  struct Case {
    const char* method;
    const char* target;
    const char* content_type;
    std::string body;
  };
  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\nContent-Type: image/png\r\n\r\n"
      "\x89PNG\r\n--B--\r\n";
  const Case cases[] = {
      {"GET", "/items/42?q=%C3%A9&q=last", nullptr, ""},
      {"GET", "/items/", nullptr, ""},
      {"DELETE", "/items/1", nullptr, ""},
      {"POST", "/echo-json", "application/json", R"({"a":[1,2.5,"x"],"b":null})"},
      {"POST", "/echo-json", "application/json", R"({"a":)"},
      {"POST", "/echo-json", "text/plain", "{}"},
      {"POST", "/upload", "multipart/form-data; boundary=B", multipart},
      {"POST", "/upload", "multipart/form-data; boundary=B", "--B\r\nbroken"},
      {"POST", "/upload", "application/x-www-form-urlencoded", "a=1&b=x+y"},
      {"GET", "/redirect", nullptr, ""},
      {"GET", "/redirect?status=303", nullptr, ""},
      {"GET", "/file", nullptr, ""},
      {"GET", "/stream", nullptr, ""},
      {"GET", "/crash", nullptr, ""},
      {"HEAD", "/items/7", nullptr, ""},
  };
  InProcessClient in_process(shared().app, /*rethrow_unexpected=*/false);
  auto http = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Headers headers{{"X-Test", "t"}};
    httplib::Headers socket_headers{{"X-Test", "t"}};
    if (c.content_type) headers.add("Content-Type", c.content_type);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    req.headers = socket_headers;
    req.body = c.body;
    if (c.content_type) req.set_header("Content-Type", c.content_type);
    const auto over_socket = http.send(req);
    ASSERT_TRUE(over_socket) << httplib::to_string(over_socket.error());
    const Response local = in_process.request(c.method, c.target, headers, c.body);
    EXPECT_EQ(over_socket->status, local.status);
    EXPECT_EQ(over_socket->body, local.body);
    // httplib's client percent-decodes every header value it receives; the
    // exact wire form is checked with a raw exchange below.
    for (const char* name : {"Content-Type", "Location", "Content-Disposition", "Allow"}) {
      EXPECT_EQ(over_socket->get_header_value(name), percent_decode(local.headers.value_or(name, ""))) << name;
    }
    if (local.status >= 400) {
      EXPECT_TRUE(local.json_body().as_object().contains("detail"));
      EXPECT_FALSE(over_socket->has_header("X-Vesk-App-Answer"));
    }
  }
  const auto stream = http.Get("/stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream->body.substr(0, 16), "chunk-0\nchunk-1\n");
  EXPECT_EQ(stream->body.size(), 890u);
}

TEST(HttpServerTest, BrokenStreamAbortsInsteadOfLookingComplete) {
  auto http = client();
  const auto answer = http.Get("/stream-broken");
  EXPECT_FALSE(answer);  // the chunked body never ends, so the client sees a read failure
  // The server is fine afterwards.
  EXPECT_EQ(http.Get("/items/1")->status, 200);
}

TEST(HttpServerTest, TransportErrorsAnswerJson) {
  struct Case {
    const char* what;
    std::string request;
    int status;
    const char* detail;  // nullptr: not checked
  };
  std::string many_headers = "GET /items/1 HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 30; ++i) many_headers += "X-H" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  const std::string big_chunked = [] {
    std::string r = "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(16 * 1024, 'a');
    for (std::size_t sent = 0; sent <= kMaxBody; sent += chunk.size()) r += "4000\r\n" + chunk + "\r\n";
    return r + "0\r\n\r\n";
  }();
  static_assert(kMaxBody == 262144);
  constexpr const char* kTooLarge =
      "Request body too large: this server takes at most 262144 bytes (VESK_MAX_BODY_BYTES)";
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400, "Bad Request"},
      {"unknown method", "BREW /items/1 HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Bad Request"},
      {"header line too long", "GET /items/1 HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", 400, nullptr},
      {"too many headers", many_headers, 431, "Request Header Fields Too Large"},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, "URI Too Long"},
      {"long target within limit", "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 404, "Not Found"},
      {"declared body too large",
       "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n" +
           std::string(kMaxBody + 1, 'a'),
       413, kTooLarge},
      {"chunked body too large", big_chunked, 413, kTooLarge},
      {"broken chunk size", "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       nullptr},
      {"body shorter than declared", "POST /length HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", 400,
       nullptr},
      {"chunked body within limit",
       "POST /length HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       nullptr},
      // Without Content-Length a request has no body: answered at once, not after a read timeout.
      {"post without length", "POST /length HTTP/1.1\r\nHost: x\r\n\r\n", 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = raw_exchange(shared().port, c.request);
    EXPECT_EQ(answer.status, c.status) << answer.head << answer.error;
    const std::string body = first_body(answer);
    if (c.status == 200) {
      // A server that waited for a body the request does not have would have
      // met the end of the input instead and refused it, so 200 says it did not.
      EXPECT_TRUE(body == "5" || body == "0") << body;
      continue;
    }
    EXPECT_NE(ascii_lower(answer.head).find("content-type: application/json"), std::string::npos) << answer.head;
    json::Value parsed;
    ASSERT_NO_THROW(parsed = json::parse(body)) << body;
    if (c.detail) {
      EXPECT_EQ(parsed.at("detail").as_string(), c.detail);
    }
  }
}

TEST(HttpServerTest, SocketDetailsNodelayRangesHeadAndUnsafeHeaders) {
  auto http = client();
  const auto nodelay = http.Get("/nodelay");
  ASSERT_TRUE(nodelay);
  EXPECT_EQ(nodelay->body, "1");

  // Ranges are not served: a 200 answer must carry the whole body.
  const auto ranged = http.Get("/items/12345", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, R"({"id":"12345","q":"","x":""})");
  EXPECT_FALSE(ranged->has_header("Content-Range"));

  const auto head = raw_exchange(shared().port, "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_NE(head.head.find("\r\ncontent-disposition: attachment; filename*=utf-8''r%C3%A9sum%C3%A9.pdf\r\n"),
            std::string::npos)
      << head.head;
  const auto redirect = raw_exchange(shared().port, "GET /redirect?status=302 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_NE(redirect.head.find("\r\nlocation: /items/1?q=a%20b"), std::string::npos) << redirect.head;

  // Header values reach routes exactly as sent (the socket library alone would
  // percent-decode them), in their order and spelling.
  shared().app->get("/echo-headers", [](Request& r) {
    json::Array fields;
    for (const auto& [name, value] : r.headers) fields.push_back(json::Array{json::String(name), json::String(value)});
    return json_response(fields);
  });
  const auto echoed = raw_exchange(shared().port,
                                   "GET /echo-headers HTTP/1.1\r\nHost: x\r\nX-Token:  a%2Bb%20c \r\n"
                                   "cookie: s=abc%3D%3D\r\nX-Token: second\r\n\r\n");
  EXPECT_EQ(first_body(echoed),
            R"([["Host","x"],["X-Token","a%2Bb%20c"],["cookie","s=abc%3D%3D"],["X-Token","second"]])");

  const auto unsafe = http.Get("/bad-header");
  ASSERT_TRUE(unsafe);
  EXPECT_FALSE(unsafe->has_header("X-Split"));
  EXPECT_FALSE(unsafe->has_header("Injected"));
  EXPECT_EQ(unsafe->get_header_value("X-Fine"), "yes");

  // A long head with a status of no known name arrives whole, on either version.
  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE(version);
    const auto many = raw_exchange(shared().port, "GET /many-fields HTTP/" + version + "\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(many.head.starts_with("HTTP/1.1 299 Unknown\r\n")) << many.head.substr(0, 100);
    for (int i = 0; i < 40; ++i) {
      const std::string field = "\r\nX-Field-" + std::to_string(i) + ": " +
                                std::string(1000, static_cast<char>('a' + i % 26));
      EXPECT_NE(many.head.find(field), std::string::npos) << i;
    }
    EXPECT_EQ(first_body(many), "all here");
  }
}

// The library would compress any answer the peer allows, brotli first; only
// gzip is used, and only where it pays off: not for answers of about a packet,
// not for streams, not against the peer's wish.
TEST(HttpServerTest, OnlyLargeFixedAnswersAreGzippedAndOnlyWhenAccepted) {
  struct Case {
    const char* path;
    const char* accept_encoding;
    const char* expected_encoding;
  };
  constexpr Case kCases[]{
      {"/large", "gzip, deflate, br", "gzip"},
      {"/large", "br;q=1.0, GZIP;q=0.5", "gzip"},
      {"/large", "br", ""},
      {"/large", "gzip;q=0, br", ""},
      {"/large", "gzip; q=0.000", ""},
      {"/items/1", "gzip, br", ""},
      {"/stream", "gzip, br", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + " with " + c.accept_encoding);
    auto http = client();
    const auto answer = http.Get(c.path, {{"Accept-Encoding", c.accept_encoding}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Encoding"), c.expected_encoding);
    if (std::string_view(c.path) == "/large") {
      EXPECT_EQ(answer->body, std::string(4000, 'a'));
    }
  }
}

// The head of a streamed answer and each chunk leave when written, even when
// the peer accepts compression: a stream of events cannot wait for the next.
TEST(HttpServerTest, StreamedHeadAndChunksArriveBeforeTheStreamEnds) {
  std::promise<void> head_seen;
  std::promise<void> chunk_seen;
  auto head_future = head_seen.get_future().share();
  auto chunk_future = chunk_seen.get_future().share();
  shared().app->get("/events", [head_future, chunk_future](Request&) {
    return streaming_response(
        [head_future, chunk_future](const ChunkWriter& write) {
          if (head_future.wait_for(vesk::testing::kHangGuard) != std::future_status::ready) return;
          write("event-1\n");
          if (chunk_future.wait_for(vesk::testing::kHangGuard) != std::future_status::ready) return;
          write("event-2\n");
        },
        "text/event-stream");
  });
  RawConnection connection(shared().port);
  connection.send("GET /events HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n\r\n");
  const std::string head = connection.read_until("\r\n\r\n");
  head_seen.set_value();
  ASSERT_FALSE(head.empty()) << "the head waited for the first chunk";
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  EXPECT_FALSE(connection.read_until("event-1\n").empty()) << "the chunk was held back";
  chunk_seen.set_value();
  EXPECT_FALSE(connection.read_until("event-2\n").empty());
}

// A peer that waits for "100 Continue" before sending its body must get it,
// although answer heads are otherwise held back to travel with their body.
TEST(HttpServerTest, InterimContinueReachesThePeerBeforeTheBody) {
  RawConnection connection(shared().port);
  connection.send(
      "POST /length HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  ASSERT_FALSE(connection.read_until("HTTP/1.1 100 Continue\r\n\r\n").empty());
  connection.send("hello");
  const std::string all = connection.read_until("\r\n\r\n5");
  ASSERT_FALSE(all.empty());
  EXPECT_NE(all.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << all;
}

// An idle keep-alive connection does not hold up a stop for its keep-alive time.
TEST(HttpServerTest, StopEndsIdleKeepAliveConnectionsAtOnce) {
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  ServerSettings settings;
  settings.threads = 2;
  settings.keep_alive_seconds = 600;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);
  RawConnection idle(port);
  idle.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_FALSE(idle.read_until("pong").empty());

  auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
  EXPECT_EQ(stopped.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
}

// Idle keep-alive connections hold every worker, and more are queued behind
// them; a new client is still answered promptly, far within the keep-alive time.
TEST(HttpServerTest, IdleKeepAliveConnectionsDoNotStarveNewClients) {
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request&) { return text_response("pong"); });
  ServerSettings settings;
  settings.threads = 2;
  settings.keep_alive_seconds = 600;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (std::size_t i = 0; i < settings.threads; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port));
    idle.back()->send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_FALSE(idle.back()->read_until("pong").empty());
  }
  // Connected but silent: these wait for a worker, then idle on it.
  for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<RawConnection>(port));

  // Were it queued behind the idle ones, it would wait for their keep-alive
  // (600 s), far past read_until's own bound.
  RawConnection fresh(port);
  fresh.send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(fresh.read_until("pong").empty());
}

TEST(HttpServerTest, RoutesAddedWhileServingAnswerAtOnce) {
  // The shared server keeps what an earlier run of this test added: each run
  // adds a route of its own.
  static int runs = 0;
  const std::string path = "/late-" + std::to_string(++runs);
  auto http = client();
  EXPECT_EQ(http.Get(path)->status, 404);
  shared().app->get(path, [](Request&) { return text_response("here"); });
  const auto answer = http.Get(path);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "here");
}

TEST(HttpServerTest, SecondServerOnABusyPortFails) {
  HttpServer other(shared().app, ServerSettings{});
  EXPECT_THROW((void)other.start("127.0.0.1", shared().port), std::runtime_error);
}

TEST(HttpServerTest, StopLetsTheRequestInProgressFinish) {
  auto app = std::make_shared<App>();
  std::atomic<bool> entered{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  app->get("/slow", [&](Request&) {
    entered = true;
    released.wait();
    return text_response("done");
  });
  ServerSettings settings;
  settings.threads = 4;
  HttpServer server(app, settings);
  const int port = server.start("127.0.0.1", 0);

  int status = 0;
  std::string body;
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    if (auto r = c.Get("/slow")) {
      status = r->status;
      body = r->body;
    }
  });
  ASSERT_TRUE(comes_true([&] { return entered.load(); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    server.stop();
    stopped = true;
  });
  // New connections are refused while the old request is still running...
  EXPECT_TRUE(comes_true([&] { return !accepts_connections(port); }));
  EXPECT_FALSE(stopped.load());
  release.set_value();
  stopper.join();
  caller.join();
  // ...and that request is answered in full before stop() returns.
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "done");
  server.stop();  // a second stop is harmless
}

// A request that does not finish within the grace is cut, whatever it is
// doing (its head checked, its body read, its route run, its answer
// written): stop() returns, naming how many it cut, and the peers see their
// connections end; a head still arriving is no request yet, and its
// connection just ends. One whose answer has not begun is told first that the stop came before its work
// finished (which may be partly done; to a HEAD request, the same head
// without its body), and its route's work is not taken for a hang-up; one whose answer has begun is just cut. The route may
// still return afterwards; destroying the server waits for that.
TEST(HttpServerTest, StopCutsRequestsStillInProgressAfterTheGrace) {
  auto app = std::make_shared<App>();
  std::atomic<int> entered{0};
  std::mutex mutex;
  host::runtime::Condition changed;
  bool released = false;
  std::optional<bool> stuck_saw_hang_up;
  const auto wait_for_release = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
  };
  app->get("/stuck", [&](Request&) {
    ++entered;
    wait_for_release();
    const auto requester = host::runtime::current_requester();
    {
      std::lock_guard lock(mutex);
      stuck_saw_hang_up = requester && requester->hung_up();
    }
    return text_response("too late");
  });
  app->get("/begun", [&](Request&) {
    return streaming_response(
        [&](const ChunkWriter& write) {
          write("first-part\n");
          ++entered;
          wait_for_release();
          write("too-late\n");
        },
        "text/plain");
  });
  app->post("/upload", [](Request& r) { return text_response(std::to_string(r.body.size())); });
  RouteOptions checked;
  checked.head_check = [&](const Request&) {
    ++entered;
    wait_for_release();
    return HeadPass{};
  };
  app->post("/checked", [](Request&) { return text_response("too late"); }, checked);
  ServerSettings settings;
  settings.threads = 4;
  settings.shutdown_grace_seconds = 1;
  auto server = std::make_unique<HttpServer>(app, settings);
  const int port = server->start("127.0.0.1", 0);

  RawConnection stuck(port);
  ASSERT_TRUE(stuck.send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection stuck_head(port);
  ASSERT_TRUE(stuck_head.send("HEAD /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawConnection begun(port);
  ASSERT_TRUE(begun.send("GET /begun HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_FALSE(begun.read_until("first-part\n").empty());
  // The body is still to come, so its head is checked first.
  RawConnection checking(port);
  ASSERT_TRUE(checking.send("POST /checked HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(comes_true([&] { return entered.load() == 4; }));
  // A body that never arrives in full is a request in progress too.
  RawConnection trickling(port);
  ASSERT_TRUE(trickling.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n"));
  // Asked for its body: the server has the request in hand.
  ASSERT_FALSE(trickling.read_until("100 Continue\r\n\r\n").empty());
  ASSERT_TRUE(trickling.send("abc"));
  RawConnection idle(port);
  ASSERT_TRUE(idle.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"));
  ASSERT_FALSE(idle.read_until("\r\n\r\n1").empty());
  const std::size_t idle_had = idle.received().size();
  RawConnection heading(port);
  ASSERT_TRUE(heading.send("GET /stuck HTTP/1.1\r\nHo"));

  auto stopped = std::async(std::launch::async, [&server] { return server->stop(); });
  // Many times the grace.
  ASSERT_EQ(stopped.wait_for(vesk::testing::kHangGuard), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 5u);
  for (RawConnection* peer : {&stuck, &stuck_head, &begun, &checking, &trickling, &idle, &heading}) {
    EXPECT_TRUE(peer->closed_by_server(kHangGuardMs));
  }
  for (RawConnection* told : {&stuck, &checking, &trickling}) {
    const std::string& all = told->received();
    const std::size_t at = all.find("HTTP/1.1 503 ");
    ASSERT_NE(at, std::string::npos) << all;
    const std::string answer = all.substr(at);
    EXPECT_NE(answer.find("Retry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("some of it may have been done"), std::string::npos) << answer;
  }
  EXPECT_EQ(stuck.received().find("too late"), std::string::npos);
  {
    // The HEAD request's notice ends with its head, which still gives the
    // length of the body a GET is sent: a client keeping the connection
    // would otherwise read that body as its next answer.
    const std::string& told = stuck_head.received();
    const std::size_t head_ends = told.find("\r\n\r\n");
    ASSERT_TRUE(told.starts_with("HTTP/1.1 503 ") && head_ends != std::string::npos) << told;
    EXPECT_EQ(told.size(), head_ends + 4) << told;
    const std::string& got = stuck.received();
    const std::size_t body_at = got.find("\r\n\r\n", got.find("HTTP/1.1 503 ")) + 4;
    EXPECT_NE(told.find("\r\nContent-Length: " + std::to_string(got.size() - body_at) + "\r\n"), std::string::npos)
        << told;
    EXPECT_NE(told.find("Retry-After: 1\r\n"), std::string::npos) << told;
    EXPECT_NE(told.find("Connection: close\r\n"), std::string::npos) << told;
  }
  // The answer had begun: no second status line follows it.
  EXPECT_EQ(begun.received().find("HTTP/1.1 503"), std::string::npos) << begun.received();
  EXPECT_EQ(idle.received().size(), idle_had) << idle.received();
  EXPECT_EQ(heading.received(), "");
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  server.reset();
  ASSERT_TRUE(stuck_saw_hang_up.has_value());
  EXPECT_FALSE(*stuck_saw_hang_up) << "the stop's cut was taken for the caller hanging up";
}

// A route's carrier hands its connection back to waiting for the next
// request itself; a stop arriving meanwhile must still close every connection
// that waits, so stop() returns long before the keep-alive time, and no
// answer is cut short.
TEST(HttpServerTest, StopWhileClientsKeepAskingEndsEveryConnection) {
  auto app = std::make_shared<App>();
  app->get("/ping", [](Request& request) {
    // Long enough that the stop finds some connections inside a route.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return text_response("pong" + request.query_params.value_or("n", "") + ";");
  });
  ServerSettings settings;
  settings.threads = 4;
  // A connection the stop forgot would hold it for one of these.
  settings.keep_alive_seconds = 600;
  settings.read_timeout_seconds = 600;
  settings.shutdown_grace_seconds = 600;
  for (int round = 0; round < 5; ++round) {
    HttpServer server(app, settings);
    const int port = server.start("127.0.0.1", 0);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    std::vector<int> complete(8, 0);
    std::vector<int> statuses(8, 0);
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&, c] {
        // On a busy machine a client may first get to run after the stop has
        // closed the listener: it then has no answers to check.
        std::optional<RawConnection> opened;
        try {
          opened.emplace(port);
        } catch (const std::runtime_error&) {
          return;
        }
        RawConnection& connection = *opened;
        for (int n = 0;; ++n) {
          const std::string marker = "pong" + std::to_string(n) + ";";
          if (!connection.send("GET /ping?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n")) break;
          if (connection.read_until(marker).empty()) break;
          ++complete[c];
          ++answered;
        }
        // Every answer that began arrived whole: one status line per complete answer.
        const std::string& all = connection.received();
        for (std::size_t at = all.find("HTTP/1.1 200"); at != std::string::npos; at = all.find("HTTP/1.1 200", at + 1)) {
          ++statuses[c];
        }
      });
    }
    ASSERT_TRUE(comes_true([&] { return answered >= 200; }));
    auto stopped = std::async(std::launch::async, [&server] { server.stop(); });
    // A tenth of the time a forgotten connection would hold the stop.
    ASSERT_EQ(stopped.wait_for(vesk::testing::kHangGuard), std::future_status::ready) << "round " << round;
    for (auto& client : clients) client.join();
    for (int c = 0; c < 8; ++c) EXPECT_EQ(statuses[c], complete[c]) << "round " << round << ", client " << c;
  }
}

// stop() returns for a server never started and for one stopped right after
// start, before its accept loop may have begun; the stopped one takes no
// connection, and a second stop() returns too.
TEST(HttpServerTest, StopBeforeServingReturns) {
  const auto stops = [](HttpServer& server) {
    auto stopping = std::async(std::launch::async, [&server] { server.stop(); });
    return stopping.wait_for(vesk::testing::kHangGuard) == std::future_status::ready;
  };
  HttpServer never_started(std::make_shared<App>(), ServerSettings{});
  EXPECT_TRUE(stops(never_started));
  HttpServer started(std::make_shared<App>(), ServerSettings{});
  const int port = started.start("127.0.0.1", 0);
  EXPECT_TRUE(stops(started));
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_TRUE(stops(started));
}

// 2 000 requests from 32 clients, a fifth of them malformed in the ways real
// callers get it wrong; every answer must be complete, JSON, and carry the
// status its input deserves.
TEST(HttpServerTest, LoadWithMalformedRequestsKeepsEveryAnswerWellFormed) {
  constexpr int kClients = 32;
  constexpr int kRequests = 2000;
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  auto fail = [&](int i, const std::string& why) {
    std::lock_guard lock(failures_mutex);
    if (failures.size() < 20) failures.push_back("request " + std::to_string(i) + ": " + why);
  };
  const std::string oversized(kMaxBody + 1, 'x');
  const std::string upload =
      "--L\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"d.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "0123456789\r\n--L--\r\n";

  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client c("127.0.0.1", shared().port);
      c.set_keep_alive(t % 2 == 0);
      c.set_read_timeout(30, 0);
      for (int i = next++; i < kRequests; i = next++) {
        const std::string json_body = R"({"i":)" + std::to_string(i) + "}";
        int expected = 200;
        auto send = [&]() -> httplib::Result {
          switch (i % 10) {
            case 6:
              expected = 400;  // truncated JSON
              return c.Post("/echo-json", json_body.substr(0, json_body.size() - 2), "application/json");
            case 7:
              expected = 415;  // wrong content type
              return c.Post("/echo-json", json_body, "text/plain");
            case 8:
              expected = 413;  // oversized body
              return c.Post("/echo-json", oversized, "application/json");
            case 9:
              expected = 400;  // multipart cut off
              return c.Post("/upload", upload.substr(0, upload.size() - 12), "multipart/form-data; boundary=L");
            case 5:
              return c.Post("/upload", upload, "multipart/form-data; boundary=L");
            default:
              return c.Post("/echo-json", json_body, "application/json");
          }
        };
        const httplib::Result r = send();
        ++done;
        if (!r) {
          fail(i, "transport error " + httplib::to_string(r.error()) + " kind " + std::to_string(i % 10) + " client " + std::to_string(t));
          continue;
        }
        if (r->status != expected) fail(i, "status " + std::to_string(r->status) + " body " + r->body);
        if (r->get_header_value("Content-Type") != "application/json") fail(i, "content type");
        try {
          const json::Value body = json::parse(r->body);
          if (expected != 200 && !body.as_object().contains("detail")) fail(i, "no detail: " + r->body);
          if (expected == 200 && i % 10 != 5 && json::dump(body) != R"({"got":)" + json_body + "}") {
            fail(i, "wrong echo " + r->body);
          }
          if (i % 10 == 5 && body.at("files").as_array().at(0).at("size").as_int64() != 10) fail(i, r->body);
        } catch (const std::exception& e) {
          fail(i, std::string("not JSON: ") + r->body);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(done.load(), kRequests);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

TEST(ServerSettingsTest, ReadsDefaultsOverridesAndRefusesBadValues) {
  const ServerSettings defaults = ServerSettings::from_config(host::ConfigService({}, false));
  EXPECT_EQ(defaults.socket_shares, 0u);  // one per four cores
  EXPECT_EQ(defaults.queue_limit, 16384u);
  EXPECT_EQ(defaults.max_body_bytes, 32u * 1024 * 1024);
  EXPECT_EQ(defaults.max_public_body_bytes, 1024u * 1024);
  EXPECT_EQ(defaults.shutdown_grace_seconds, 30);

  const ServerSettings set = ServerSettings::from_config(host::ConfigService(
      {{"VESK_HTTP_SOCKET_SHARES", "3"}, {"VESK_MAX_BODY_BYTES", "1024"}, {"VESK_HTTP_READ_TIMEOUT_SECONDS", "3"},
       {"VESK_HTTP_KEEP_ALIVE_MAX_REQUESTS", "7"}, {"VESK_HTTP_QUEUE_LIMIT", "9"},
       {"VESK_HTTP_BODY_TIMEOUT_SECONDS", "11"}, {"VESK_HTTP_MAX_CONNECTIONS_PER_PEER", "12"},
       {"VESK_MAX_PUBLIC_BODY_BYTES", "512"}, {"VESK_SHUTDOWN_GRACE_SECONDS", "2"}},
      false));
  EXPECT_EQ(set.socket_shares, 3u);
  EXPECT_EQ(set.queue_limit, 9u);
  EXPECT_EQ(set.body_timeout_seconds, 11);
  EXPECT_EQ(set.max_connections_per_peer, 12u);
  EXPECT_EQ(set.max_body_bytes, 1024u);
  EXPECT_EQ(set.max_public_body_bytes, 512u);
  EXPECT_EQ(set.shutdown_grace_seconds, 2);
  EXPECT_EQ(set.read_timeout_seconds, 3);
  EXPECT_EQ(set.keep_alive_max_requests, 7u);

  struct Case {
    const char* name;
    const char* value;
  };
  constexpr Case kBad[] = {
      {"VESK_HTTP_SOCKET_SHARES", "-1"},   {"VESK_HTTP_IO_THREADS", "-2"},
      {"VESK_HTTP_QUEUE_LIMIT", "many"},
      {"VESK_MAX_BODY_BYTES", "-1"},       {"VESK_HTTP_MAX_HEADER_COUNT", "1.5"},
      {"VESK_HTTP_WRITE_TIMEOUT_SECONDS", "0"}, {"VESK_MAX_PUBLIC_BODY_BYTES", "x"},
      {"VESK_SHUTDOWN_GRACE_SECONDS", "0"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    try {
      (void)ServerSettings::from_config(host::ConfigService({{c.name, c.value}}, false));
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
}

// The socket shares' setting was once called VESK_HTTP_IO_THREADS: operators'
// files that still set it keep working, and the new name wins when both are set.
TEST(ServerSettingsTest, SocketSharesAnswerToTheirFormerSettingName) {
  struct Case {
    const char* label;
    std::map<std::string, std::string> settings;
    std::size_t shares;
  };
  const Case cases[] = {
      {"new name", {{"VESK_HTTP_SOCKET_SHARES", "4"}}, 4},
      {"former name", {{"VESK_HTTP_IO_THREADS", "5"}}, 5},
      {"both", {{"VESK_HTTP_SOCKET_SHARES", "4"}, {"VESK_HTTP_IO_THREADS", "5"}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ServerSettings::from_config(host::ConfigService(c.settings, false)).socket_shares, c.shares);
  }
}

}  // namespace
}  // namespace vesk::web
