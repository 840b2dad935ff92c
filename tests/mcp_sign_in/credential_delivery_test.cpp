// The answer to an MCP POST depends on the caller's credential, never on how
// the bytes of its request were cut into TCP segments: the transport's look at
// the head (before it reads a body still to come) must see the request as the
// endpoint does, with "X-Api-Key: key:token" already turned into a bearer
// token when sign-in is on.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "fakes/hang_guard.hpp"
#include "fakes/loopback_socket.hpp"
#include "handler/mcp/mcp_test_support.hpp"
#include "host/config_service.hpp"
#include "server/connector_server.hpp"
#include "server/host_services.hpp"
#include "server/plugin_list.hpp"
#include "demo_plugin_list.hpp"
#include "web/http_server.hpp"
#include "web/server_settings.hpp"

namespace vesk::mcp_sign_in {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The assembled server with the demo plugin, served on a loopback port, with
// Google sign-in on or off, and one platform user with a token.
class Served {
 public:
  explicit Served(bool sign_in) {
    std::string pattern = (fs::temp_directory_path() / "vesk-credentials-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    std::map<std::string, std::string> settings{{"VESK_DATA_DIR", directory_.string()},
                                                {"VESK_WORKER_CONCURRENCY", "2"}};
    {
      const server::HostServices setup(std::make_shared<const host::ConfigService>(settings, false));
      client_key = setup.create_client_service().create_client("mcp-callers").api_key;
    }
    if (sign_in) {
      settings["GOOGLE_CLIENT_ID"] = "vesk-test.apps.googleusercontent.com";
      settings["GOOGLE_CLIENT_SECRET"] = "google-test-secret";
      settings["VESK_API_URL"] = "http://127.0.0.1";
      settings["VESK_API_KEY"] = client_key;
    }
    services_ = std::make_unique<server::HostServices>(std::make_shared<const host::ConfigService>(settings, false));
    const auto user = services_->create_user_service().create_user(client_key, "ada");
    user_token = services_->create_token_service().create_token(user).token;
    server_ = std::make_unique<server::ConnectorServer>(*services_, mcp_sign_in::testing::oauth_demo_plugins());
    http_ = std::make_unique<web::HttpServer>(server_->app(), web::ServerSettings{});
    port = http_->start("127.0.0.1", 0);
  }

  ~Served() {
    http_->stop();
    http_.reset();
    server_.reset();
    services_.reset();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
  }

  std::string client_key;
  std::string user_token;
  int port = 0;

 private:
  fs::path directory_;
  std::unique_ptr<server::HostServices> services_;
  std::unique_ptr<server::ConnectorServer> server_;
  std::unique_ptr<web::HttpServer> http_;
};

enum class Delivery {
  with_head,        // head and body in one write
  after_head,       // the body written a moment after the head
  after_continue,   // the body written only once the server asked for it
};

const char* name_of(Delivery delivery) {
  switch (delivery) {
    case Delivery::with_head: return "body with the head";
    case Delivery::after_head: return "body after the head";
    case Delivery::after_continue: return "body after 100 Continue";
  }
  return "";
}

// Reads from `fd` until `done` holds for what arrived, the peer closes, or the hang guard passes.
template <class Done>
std::string read_until(int fd, std::string received, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + vesk::testing::kHangGuard;
  while (!done(received) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[8192];
    const auto n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

// The status of the answer to one POST of `body` with `fields`, sent as `delivery` says.
int post_status(int port, const std::string& fields, const std::string& body, Delivery delivery) {
  std::string head = "POST /demo/mcp HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Accept: application/json, text/event-stream\r\n" +
                     fields + "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (delivery == Delivery::after_continue) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  const int fd = fakes::connect_loopback(port);
  if (fd < 0) return 0;
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  auto has_head = [](const std::string& text) { return text.find("\r\n\r\n") != std::string::npos; };
  std::string received;
  if (delivery == Delivery::with_head) {
    send_all(head + body);
  } else {
    send_all(head);
    if (delivery == Delivery::after_head) {
      std::this_thread::sleep_for(50ms);
    } else {
      received = read_until(fd, received, has_head);
    }
    // A refusal may come instead of the request for the body.
    if (received.empty() || received.starts_with("HTTP/1.1 100 ")) {
      received.clear();
      send_all(body);
    }
  }
  if (received.empty()) received = read_until(fd, "", has_head);
  ::close(fd);
  int status = 0;
  if (received.starts_with("HTTP/1.1 ")) status = std::stoi(received.substr(9, 3));
  return status;
}

std::string ping(std::size_t padding) {
  return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(padding, 'p') + R"("}})";
}

class CredentialDelivery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    signed_in_ = new Served(true);
    keyed_only_ = new Served(false);
  }
  static void TearDownTestSuite() {
    delete signed_in_;
    delete keyed_only_;
  }
  static Served* signed_in_;
  static Served* keyed_only_;
};

Served* CredentialDelivery::signed_in_ = nullptr;
Served* CredentialDelivery::keyed_only_ = nullptr;

TEST_F(CredentialDelivery, AnswerDependsOnTheCredentialNotOnHowTheBytesArrive) {
  enum class Form { bearer, key_and_token, key_only, none };
  struct Case {
    bool sign_in;
    Form form;
    int small_status;  // a ping anyone may send
    int large_status;  // a ping longer than a caller without a valid key may send
  };
  const Case cases[] = {
      {true, Form::bearer, 200, 200},
      {true, Form::key_and_token, 200, 200},
      {true, Form::key_only, 401, 401},
      {true, Form::none, 401, 401},
      {false, Form::bearer, 200, 200},
      {false, Form::key_and_token, 200, 200},
      {false, Form::key_only, 200, 200},
      {false, Form::none, 200, 413},
  };
  for (const Case& c : cases) {
    const Served& served = c.sign_in ? *signed_in_ : *keyed_only_;
    std::string fields;
    switch (c.form) {
      case Form::bearer:
        fields = "X-Api-Key: " + served.client_key + "\r\nAuthorization: Bearer " + served.user_token + "\r\n";
        break;
      case Form::key_and_token: fields = "X-Api-Key: " + served.client_key + ":" + served.user_token + "\r\n"; break;
      case Form::key_only: fields = "X-Api-Key: " + served.client_key + "\r\n"; break;
      case Form::none: break;
    }
    for (const Delivery delivery : {Delivery::with_head, Delivery::after_head, Delivery::after_continue}) {
      SCOPED_TRACE(std::string(c.sign_in ? "sign-in on, " : "sign-in off, ") + "form " +
                   std::to_string(static_cast<int>(c.form)) + ", " + name_of(delivery));
      // Repeated: a fault that depends on segmentation shows only now and then.
      for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(post_status(served.port, fields, ping(16), delivery), c.small_status);
      }
      EXPECT_EQ(post_status(served.port, fields, ping(100 * 1024), delivery), c.large_status);
    }
  }
}

}  // namespace
}  // namespace vesk::mcp_sign_in
