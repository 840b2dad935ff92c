#include "host/logging.hpp"
#include "fakes/hang_guard.hpp"
#include "json/json.hpp"
#include "probe_plugin.hpp"
#include "serving_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace vesk::server::testing {
namespace {

ServingFixture& fixture() { return ServingFixture::instance(); }

http::Request request(std::string method, std::string url, http::Body body = http::NoBody{},
                      http::Headers headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

http::Request post_json(const std::string& path, json::Value body, http::Headers headers = {}) {
  return request("POST", fixture().probe_url(path), http::JsonBody{std::move(body)}, std::move(headers));
}

http::Request post_raw(const std::string& path, std::string data, std::string content_type,
                       http::Headers headers = {}) {
  return request("POST", fixture().probe_url(path), http::RawBody{std::move(data), std::move(content_type)},
                 std::move(headers));
}

json::Value body_of(const http::Response& response) {
  try {
    return response.json();
  } catch (const json::ParseError&) {
    ADD_FAILURE() << "not JSON: " << response.body;
    return nullptr;
  }
}

// Every "$ref" of `value` (at any depth).
void collect_refs(const json::Value& value, std::set<std::string>& refs) {
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) collect_refs(item, refs);
  } else if (const auto* object = value.if_object()) {
    for (const auto& [key, child] : *object) {
      if (key == "$ref" && child.is_string()) refs.insert(std::string(child.as_string()));
      EXPECT_NE(key, "$defs") << "definitions left inside an operation";
      collect_refs(child, refs);
    }
  }
}

TEST(ServingTest, RoutesAnswerInTheEnvelopeUnderConnectorsAndThePluginName) {
  const auto response = fixture().send(post_json("/echo", json::Object{{"name", "lamp"}, {"tags", json::Array{"a", "b"}}},
                                                 {{"User-Agent", "probe-test"}}));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(body_of(response), json::parse(R"({"data":{"item_name":"lamp","item_count":1,"item_tags":["a","b"],)"
                                           R"("user_agent":"probe-test"},"meta":null})"));
}

TEST(ServingTest, TheApiKeyIsCheckedBeforeTheBodyIsRead) {
  const std::string client_key = fixture().services().create_client_service().create_client("serving-test").api_key;
  struct Case {
    const char* name;
    http::Headers headers;  // X-Api-Key "" sends none
    std::string body;
    int status;
  };
  const std::string valid = R"({"name":"lamp"})";
  const std::string invalid = R"({"count":0})";
  const std::string truncated = R"({"name":"la)";
  const Case cases[] = {
      {"no key, valid body", {{"X-Api-Key", ""}}, valid, 401},
      {"no key, invalid body", {{"X-Api-Key", ""}}, invalid, 401},
      {"wrong key, truncated body", {{"X-Api-Key", "wrong"}}, truncated, 401},
      {"master key in another letter case of the key", {{"X-Api-Key", "MASTER-ONE"}}, valid, 401},
      {"master key, header name in lower case", {{"x-api-key", kMasterKey}}, valid, 200},
      {"second master key", {{"X-Api-Key", kSecondMasterKey}}, valid, 200},
      {"client key", {{"X-Api-Key", client_key}}, valid, 200},
      {"client key altered", {{"X-Api-Key", client_key + "x"}}, valid, 401},
      {"master key, invalid body", {{"X-Api-Key", kMasterKey}}, invalid, 422},
      {"master key, truncated body", {{"X-Api-Key", kMasterKey}}, truncated, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = fixture().send(post_raw("/echo", c.body, "application/json", c.headers));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 401) {
      EXPECT_EQ(body_of(response), json::parse(R"({"detail":"Invalid API key."})"));
    }
  }
}

// A caller without a valid key is answered from the head alone: its body,
// announced but never sent here, is not waited for.
TEST(ServingTest, AWrongKeyIsRefusedBeforeTheBodyArrives) {
  const std::string base = fixture().url("");
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string head = "POST /connectors/" + std::string(kProbePlugin) +
                           "/echo HTTP/1.1\r\nHost: x\r\nX-Api-Key: wrong\r\nContent-Type: application/json\r\n"
                           "Content-Length: 200000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Only a fault leaves the answer unsent; a busy machine only delays it.
  timeval timeout{std::chrono::duration_cast<std::chrono::seconds>(vesk::testing::kHangGuard).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string received;
  char buffer[4096];
  for (ssize_t n; received.find("Invalid API key.") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 401 ")) << received;
  EXPECT_NE(received.find("Invalid API key."), std::string::npos) << received;
}

TEST(ServingTest, PublicRoutesNeedNoKeyAndRedirectsPassUnchanged) {
  const auto info = fixture().send(request("GET", fixture().probe_url("/public-info"), {}, {{"X-Api-Key", ""}}));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(body_of(info), json::parse(R"({"data":{"server_name":"probe"},"meta":null})"));

  const auto redirect = fixture().send(request("GET", fixture().probe_url("/go?to=docs"), {}, {{"X-Api-Key", ""}}));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("location"), "https://example.com/landing?from=docs");

  const auto callback =
      fixture().send(request("GET", fixture().probe_url("/callback?state=s%201&x=y"), {}, {{"X-Api-Key", ""}}));
  EXPECT_EQ(callback.status, 200);
  EXPECT_EQ(body_of(callback), json::parse(R"({"data":{"state_value":"s 1"},"meta":null})"));
}

TEST(ServingTest, ValidationFailuresAnswer422WithEveryError) {
  struct Case {
    const char* name;
    http::Request request;
    json::Value detail;
  };
  const Case cases[] = {
      {"body fields",
       post_json("/echo", json::Object{{"count", 0}, {"tags", "x"}}),
       json::parse(R"([{"type":"missing","loc":["body","name"],"msg":"Field required"},)"
                   R"({"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 1"},)"
                   R"({"type":"list_type","loc":["body","tags"],"msg":"Input should be a valid list"}])")},
      {"missing body", post_raw("/echo", "", "application/json"),
       json::parse(R"([{"type":"missing","loc":["body"],"msg":"Field required"}])")},
      {"path parameter", request("GET", fixture().probe_url("/things/abc")),
       json::parse(R"([{"type":"int_parsing","loc":["path","thing_id"],)"
                   R"("msg":"Input should be a valid integer, unable to parse string as an integer"}])")},
      {"missing query parameter", request("GET", fixture().probe_url("/download")),
       json::parse(R"([{"type":"missing","loc":["query","size"],"msg":"Field required"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = fixture().send(c.request);
    EXPECT_EQ(response.status, 422) << response.body;
    EXPECT_EQ(body_of(response), json::Value(json::Object{{"detail", c.detail}}));
  }
}

TEST(ServingTest, ResponseFiltersThenFieldsShapeTheData) {
  const auto filtered = fixture().send(post_json(
      "/items", json::parse(R"({"name":"x","response_filters":[{"type":"string","field_name":"item_kind",)"
                            R"("value":"fruit"}],"response_fields":["item_id"]})")));
  ASSERT_EQ(filtered.status, 200) << filtered.body;
  EXPECT_EQ(body_of(filtered), json::parse(R"({"data":[{"item_id":1},{"item_id":3}],"meta":null})"));

  const auto bad_filter = fixture().send(post_json(
      "/items", json::parse(R"({"name":"x","response_filters":[{"type":"colour","field_name":"item_kind"}]})")));
  EXPECT_EQ(bad_filter.status, 422) << bad_filter.body;
}

TEST(ServingTest, PairsKeepTheirMetaAndWebAnswersTheirStatus) {
  const auto paged = fixture().send(post_json("/paged", json::Object{{"name", "x"}, {"count", 2}}));
  ASSERT_EQ(paged.status, 200) << paged.body;
  EXPECT_EQ(body_of(paged), json::parse(R"({"data":[{"item_id":1,"item_kind":"fruit","display_name":"item 1"},)"
                                        R"({"item_id":2,"item_kind":"tool","display_name":"item 2"}],)"
                                        R"("meta":{"page":1,"limit":2,"total":4}})"));

  const auto accepted = fixture().send(request("POST", fixture().probe_url("/accept")));
  EXPECT_EQ(accepted.status, 202);
  EXPECT_EQ(body_of(accepted), json::parse(R"({"data":{"job_id":"j-1","queued_at":"now"},"meta":null})"));
}

TEST(ServingTest, HeadersReachTheRouteByFieldName) {
  const auto response = fixture().send(request("GET", fixture().probe_url("/whoami"), {},
                                               {{"AUTHORIZATION", "Bearer t"},
                                                {"x-vesk-integration", "work"},
                                                {"X-Forwarded-For", "10.0.0.1"},
                                                {"X-Unrelated", "ignored"}}));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response), json::parse(R"({"data":{"has_key":true,"authorization":"Bearer t",)"
                                           R"("integration":"work","forwarded_for":"10.0.0.1"},"meta":null})"));
}

// A key or bearer sent twice keeps its last value: the key check and the
// route read that one, never one each.
TEST(ServingTest, ARepeatedCredentialKeepsItsLastValue) {
  struct Case {
    const char* what;
    http::Headers headers;
    int status;
    json::Value authorization;  // as the route saw it
  };
  const Case cases[] = {
      {"a junk key, then a master key", {{"X-Api-Key", "junk"}, {"X-Api-Key", kMasterKey}}, 200, nullptr},
      {"a master key, then a junk key", {{"X-Api-Key", kMasterKey}, {"x-api-key", "junk"}}, 401, nullptr},
      {"a master key, then junk in the other spelling", {{"X-Api-Key", kMasterKey}, {"x_api_key", "junk"}}, 401,
       nullptr},
      {"two bearers", {{"Authorization", "Bearer first"}, {"authorization", "Bearer second"}}, 200, "Bearer second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto response = fixture().send(request("GET", fixture().probe_url("/whoami"), {}, c.headers));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 200) {
      const json::Value body = body_of(response);
      EXPECT_EQ(body.as_object().at("data").as_object().at("authorization"), c.authorization) << response.body;
    }
  }
}

TEST(ServingTest, MultipartUploadsReachTheRouteWhole) {
  std::string bytes;
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i % 256);
  bytes += "\r\n--not-the-boundary\r\n";
  std::uint64_t sum = 0;
  for (const unsigned char c : bytes) sum = sum * 131 + c;

  http::MultipartBody form{{{"note", std::nullopt, "", "first draft"},
                            {"file", "notes – draft.bin", "application/x-probe", bytes}}};
  const auto response = fixture().send(request("POST", fixture().probe_url("/upload"), form));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(body_of(response), json::Value(json::Object{{"data", json::Object{{"file_name", "notes – draft.bin"},
                                                                               {"content_type", "application/x-probe"},
                                                                               {"size", bytes.size()},
                                                                               {"checksum", std::to_string(sum)},
                                                                               {"note", "first draft"}}},
                                                        {"meta", nullptr}}));

  const auto without_file =
      fixture().send(request("POST", fixture().probe_url("/upload"), http::MultipartBody{{{"note", {}, "", "x"}}}));
  EXPECT_EQ(without_file.status, 422);
  EXPECT_EQ(body_of(without_file).at("detail").at(0).at("loc"), json::parse(R"(["body","file"])"));
}

TEST(ServingTest, AFormRouteRefusesABodyOfAnotherKindWith415) {
  struct Case {
    const char* name;
    http::Body body;
    int status;
  };
  const Case cases[] = {
      {"JSON", http::JsonBody{json::parse(R"({"note": "x", "file": "x"})")}, 415},
      {"text", http::RawBody{"note=x", "text/plain"}, 415},
      // Form bodies reach validation, which finds the file missing.
      {"URL-encoded form", http::RawBody{"note=x", "application/x-www-form-urlencoded"}, 422},
      {"no body", http::NoBody{}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = fixture().send(request("POST", fixture().probe_url("/upload"), c.body));
    EXPECT_EQ(response.status, c.status) << response.body;
    if (c.status == 415) {
      EXPECT_NE(std::string(body_of(response).at("detail").as_string()).find("multipart/form-data"),
                std::string::npos)
          << response.body;
    }
  }
}

TEST(ServingTest, StreamingDownloadsArriveWhole) {
  constexpr std::size_t kSize = 3 * 1000 * 1000 + 17;
  auto r = request("GET", fixture().probe_url("/download?size=" + std::to_string(kSize)));
  r.timeout = vesk::testing::kHangGuard;
  const auto response = fixture().send(r);
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("content-disposition"), "attachment; filename=\"probe.bin\"");
  ASSERT_EQ(response.body.size(), kSize);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kSize; ++i) wrong += response.body[i] != download_byte(i) ? 1 : 0;
  EXPECT_EQ(wrong, 0u);
}

TEST(ServingTest, FailuresAnswerWithTheirStatusAndNeverLeakDetail) {
  host::LogCapture logs;
  struct Case {
    const char* name;
    http::Request request;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"host exception", request("GET", fixture().probe_url("/things/404")), 404, "Thing not found"},
      {"unexpected exception", request("POST", fixture().probe_url("/explode")), 500, "Internal Server Error"},
      {"unknown path", request("GET", fixture().url("/connectors/probe/nothing-here")), 404, "Not Found"},
      {"unknown plugin", request("GET", fixture().url("/connectors/nobody/echo")), 404, "Not Found"},
      {"wrong method", request("GET", fixture().probe_url("/echo")), 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = fixture().send(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(body_of(response), json::Value(json::Object{{"detail", c.detail}}));
  }
  constexpr std::string_view kFailed = "POST /connectors/probe/explode failed";
  bool logged = false;
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    logged = logged || line.find(kFailed) != std::string::npos;
  }
  EXPECT_TRUE(logged) << "no log line tells of the failed request";
  // Its line is logged in the request's context, which names the request.
  for (const auto& line : logs.lines_of_request("")) {
    EXPECT_EQ(line.find(kFailed), std::string::npos) << "logged for no request: " << line;
  }
}

TEST(ServingTest, OpenApiDocumentDescribesEveryEndpointPublicly) {
  const auto response = fixture().send(request("GET", fixture().url("/openapi.json"), {}, {{"X-Api-Key", ""}}));
  ASSERT_EQ(response.status, 200);
  const json::Value document = body_of(response);
  EXPECT_EQ(document.at("openapi"), "3.1.0");
  const auto& paths = document.at("paths").as_object();
  EXPECT_FALSE(paths.contains("/openapi.json"));
  for (const char* path : {"/connectors/probe/echo", "/connectors/probe/upload", "/connectors/probe/things/{thing_id}",
                           "/connectors/probe/public-info"}) {
    EXPECT_TRUE(paths.contains(path)) << path;
  }
  const auto& schemas = document.at("components").at("schemas").as_object();
  auto resolve = [&](const json::Value& schema) -> const json::Value& {
    const std::string ref(schema.at("$ref").as_string());
    return schemas.at(ref.substr(std::string("#/components/schemas/").size()));
  };
  const auto& echo = paths.at("/connectors/probe/echo").at("post");
  EXPECT_EQ(echo.at("tags"), json::parse(R"(["Probe"])"));
  EXPECT_EQ(echo.at("summary"), "Echo");
  const auto& body_schema = resolve(echo.at("requestBody").at("content").at("application/json").at("schema"));
  EXPECT_EQ(body_schema.at("title"), "EchoRequest");
  EXPECT_TRUE(body_schema.at("properties").as_object().contains("response_filters"));
  const auto& paged = paths.at("/connectors/probe/paged").at("post");
  EXPECT_EQ(resolve(paged.at("responses").at("200").at("content").at("application/json").at("schema")).at("title"),
            "ApiResponse[list, PaginationMeta]");
  EXPECT_TRUE(paths.at("/connectors/probe/upload").at("post").at("requestBody").at("content").as_object().contains(
      "multipart/form-data"));
  EXPECT_EQ(paths.at("/connectors/probe/things/{thing_id}").at("get").at("parameters").at(0),
            json::parse(R"({"name":"thing_id","in":"path","required":true,"schema":{"type":"integer"}})"));

  std::set<std::string> refs;
  collect_refs(document.at("paths"), refs);
  collect_refs(document.at("components"), refs);
  EXPECT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/components/schemas/")) << ref;
    EXPECT_TRUE(schemas.contains(ref.substr(std::string("#/components/schemas/").size()))) << ref;
  }
}

}  // namespace
}  // namespace vesk::server::testing
