#include "client_fixture.hpp"
#include "fakes/hang_guard.hpp"
#include "google/client/api_client.hpp"
#include "google/client/errors.hpp"
#include "google/client/user_credentials.hpp"
#include "host/runtime/requester_scope.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::google::client {
namespace {

constexpr ApiMethod kFilesGet{"GET", "files/{fileId}"};
constexpr std::chrono::seconds kLinkTimeout{30};
constexpr ApiMethod kFilesList{"GET", "files"};
constexpr ApiMethod kFilesCreate{"POST", "files"};

class ApiClientTest : public GoogleClientTest {
 protected:
  ApiClientTest() {
    token = fake.issue_access_token("ada@example.com");
    refresh = fake.issue_refresh_token("ada@example.com");
  }

  std::shared_ptr<UserCredentials> user(bool with_refresh = true) {
    return std::make_shared<UserCredentials>(UserCredentialsData{
        .token = token,
        .refresh_token = with_refresh ? std::optional(refresh) : std::nullopt,
        .token_uri = "https://oauth2.googleapis.com/token",
        .client_id = fake.client_id(),
        .client_secret = fake.client_secret()});
  }
  ApiClient drive(std::shared_ptr<Credentials> credentials = nullptr, std::shared_ptr<http::Client> through = nullptr) {
    return ApiClient::build("drive", "v3", credentials ? credentials : user(), through ? through : http);
  }
  // A Drive route that insists on a live bearer token, as Google does.
  void serve(const std::string& method, const std::string& path, fakes::Handler handler) {
    fake.server().on(method, path, [this, handler](const fakes::RecordedRequest& r) {
      if (!fake.token_holder(r)) return fakes::FakeGoogle::unauthenticated(!r.has_header("Authorization"));
      return handler(r);
    });
  }

  std::string token;
  std::string refresh;
};

TEST_F(ApiClientTest, ParametersFillThePathAndTheQueryByName) {
  struct Case {
    const char* name;
    ApiMethod method;
    const char* params;
    const char* url;
  };
  constexpr Case kCases[]{
      {"path segment encoded, scalars, null dropped, list repeated", kFilesGet,
       R"({"fileId":"a b/c","fields":"*","supportsAllDrives":true,"pageSize":10,"q":null,"spaces":["drive","appDataFolder"]})",
       "https://www.googleapis.com/drive/v3/files/a%20b%2Fc?fields=%2A&supportsAllDrives=true&pageSize=10"
       "&spaces=drive&spaces=appDataFolder"},
      {"false stays, body leaves the query", kFilesCreate, R"({"body":{"name":"x"},"keepRevisionForever":false})",
       "https://www.googleapis.com/drive/v3/files?keepRevisionForever=false"},
      {"nothing but nulls", kFilesList, R"({"pageToken":null,"q":null})", "https://www.googleapis.com/drive/v3/files"},
  };
  const ApiClient api = drive();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ApiRequest request = api.request(c.method, json::parse(c.params).as_object());
    EXPECT_EQ(request.url(), c.url);
    EXPECT_FALSE(request.params().contains("q"));
  }
  EXPECT_THROW((void)api.request(kFilesGet, {{"fields", "*"}}), std::invalid_argument);
  EXPECT_THROW((void)api.request(kFilesList, {{"q", json::Object{{"a", 1}}}}), std::invalid_argument);
  EXPECT_THROW((void)ApiClient::build("drive", "v2", user(), http), std::invalid_argument);
}

TEST_F(ApiClientTest, DotSegmentsInAPathParameterStayInsideTheirSegment) {
  // Unencoded, "files/../permissions" would be resolved to "permissions" on the
  // way out and the call would reach another endpoint with the same token.
  constexpr ApiMethod kPermissionsList{"GET", "files/{fileId}/permissions"};
  std::mutex mutex;
  std::vector<std::string> targets;
  fake.server().on_regex("GET", "/drive/v3/.*", [&](const fakes::RecordedRequest& r) {
    const std::lock_guard lock(mutex);
    targets.push_back(r.target);
    return fakes::Reply::json(json::Object{});
  });
  for (const char* id : {".", ".."}) {
    SCOPED_TRACE(id);
    (void)drive().request(kPermissionsList, {{"fileId", id}}).execute();
  }
  const std::vector<std::string> expected{"/drive/v3/files/%2E/permissions", "/drive/v3/files/%2E%2E/permissions"};
  EXPECT_EQ(targets, expected);
}

TEST_F(ApiClientTest, NonSuccessAnswersCarryGooglesStatusAndMessage) {
  serve("GET", "/drive/v3/files/missing", [](const fakes::RecordedRequest&) {
    return fakes::FakeGoogle::api_error(404, "File not found: missing.", "notFound");
  });
  serve("GET", "/drive/v3/files/busy", [](const fakes::RecordedRequest&) {
    return fakes::Reply::text("<html>overloaded</html>", 503);
  });
  serve("GET", "/drive/v3/files/moved", [](const fakes::RecordedRequest&) {
    return fakes::Reply::redirect("https://elsewhere.example/");
  });
  struct Case {
    const char* id;
    int google_status;
    int caller_status;
    const char* message;
    const char* reason;
  };
  constexpr Case kCases[]{
      {"missing", 404, 404, "File not found: missing.", "notFound"},
      {"busy", 503, 503, "Google answered with HTTP status 503", ""},
      {"moved", 302, 502, "Google answered with HTTP status 302", ""},
  };
  const ApiClient api = drive();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    try {
      (void)api.request(kFilesGet, {{"fileId", c.id}}).execute();
      ADD_FAILURE() << "no error";
    } catch (const GoogleApiError& e) {
      EXPECT_EQ(e.google_status(), c.google_status);
      EXPECT_EQ(e.status_code(), c.caller_status);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.reason(), c.reason);
    }
  }
}

TEST_F(ApiClientTest, ARejectedTokenIsRefreshedOnceAndTheRequestSentAgain) {
  serve("GET", "/drive/v3/files/f1", [](const fakes::RecordedRequest& r) {
    return fakes::Reply::json(json::Object{{"id", "f1"}, {"auth", r.header("Authorization").substr(0, 7)}});
  });
  fake.expire_access_token(token);  // the credential has no expiry, so only Google's 401 tells
  const auto credentials = user();
  EXPECT_EQ(drive(credentials).request(kFilesGet, {{"fileId", "f1"}}).execute(),
            json::parse(R"({"id":"f1","auth":"Bearer "})"));
  EXPECT_NE(credentials->token(), token);
  EXPECT_EQ(requests_to("/drive/v3/files/f1"), 2u);
  EXPECT_EQ(requests_to("/token"), 1u);

  // Without a refresh token Google's 401 stands.
  try {
    (void)drive(user(false)).request(kFilesGet, {{"fileId", "f1"}}).execute();
    ADD_FAILURE() << "no error";
  } catch (const GoogleApiError& e) {
    EXPECT_EQ(e.status_code(), 401);
  }
}

TEST_F(ApiClientTest, PagingFollowsNextPageTokenUntilItIsGone) {
  serve("GET", "/drive/v3/files", [](const fakes::RecordedRequest& r) {
    const auto page = r.query_param("pageToken").value_or("");
    if (page.empty()) return fakes::Reply::json(json::Object{{"files", json::Array{1}}, {"nextPageToken", "p2"}});
    if (page == "p2") return fakes::Reply::json(json::Object{{"files", json::Array{2}}, {"nextPageToken", ""}});
    return fakes::Reply::json(json::Object{}, 400);
  });
  const ApiClient api = drive();
  std::optional<ApiRequest> request = api.request(kFilesList, {{"pageSize", 1}});
  json::Array seen;
  while (request) {
    const json::Value page = request->execute();
    seen.push_back(page.at("files").at(0));
    request = api.list_next(*request, page);
  }
  EXPECT_EQ(json::Value(seen), json::parse("[1,2]"));
  for (const auto& r : fake.server().requests()) {
    if (r.path == "/drive/v3/files") {
      EXPECT_EQ(r.query_param("pageSize"), "1");
    }
  }
}

TEST_F(ApiClientTest, MediaDownloadAsksForAltMedia) {
  serve("GET", "/drive/v3/files/f1", [](const fakes::RecordedRequest& r) {
    if (r.query_param("alt") != "media") return fakes::Reply::json(json::Object{{"id", "f1"}});
    return fakes::Reply::text(std::string("\x00\xff bytes", 8)).with_header("Content-Type", "application/pdf");
  });
  EXPECT_EQ(drive().request(kFilesGet, {{"fileId", "f1"}}).execute_media(), std::string("\x00\xff bytes", 8));
}

TEST_F(ApiClientTest, SimpleAndMultipartUploadsSendContentAndMetadataInOneRequest) {
  serve("POST", "/upload/drive/v3/files", [](const fakes::RecordedRequest& r) {
    return fakes::Reply::json(json::Object{{"uploadType", r.query_param("uploadType").value_or("")},
                                           {"contentType", r.header("Content-Type")},
                                           {"body", r.body}});
  });
  const ApiClient api = drive();
  const json::Value simple =
      api.request(kFilesCreate, {{"fields", "id"}}, MediaUpload{.data = MediaUpload::own("hello"), .mimetype = "text/plain"}).execute();
  EXPECT_EQ(simple.at("uploadType"), "media");
  EXPECT_EQ(simple.at("contentType"), "text/plain");
  EXPECT_EQ(simple.at("body"), "hello");

  const json::Value multipart = api.request(kFilesCreate, {{"body", json::Object{{"name", "a.txt"}}}},
                                            MediaUpload{.data = MediaUpload::own("hello"), .mimetype = "text/plain"})
                                    .execute();
  EXPECT_EQ(multipart.at("uploadType"), "multipart");
  const std::string content_type(multipart.at("contentType").as_string());
  ASSERT_EQ(content_type.rfind("multipart/related; boundary=\"", 0), 0u) << content_type;
  const std::string boundary = content_type.substr(29, content_type.size() - 30);
  EXPECT_EQ(multipart.at("body").as_string(), "--" + boundary +
                                      "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"a.txt\"}"
                                      "\r\n--" + boundary + "\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" +
                                      boundary + "--");
}

TEST_F(ApiClientTest, ResumableUploadSendsChunksWhereGoogleAsksToContinue) {
  std::mutex mutex;
  std::string received;
  std::vector<std::string> ranges;
  serve("POST", "/upload/drive/v3/files", [&](const fakes::RecordedRequest& r) {
    if (r.query_param("uploadType") != "resumable" || r.header("X-Upload-Content-Length") != "10" ||
        r.body != R"({"name":"big.bin"})") {
      return fakes::Reply::json(json::Object{}, 400);
    }
    return fakes::Reply::json(json::Object{}).with_header(
        "Location", "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=u1");
  });
  serve("PUT", "/upload/drive/v3/files", [&](const fakes::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    ranges.push_back(r.header("Content-Range"));
    // Keep only the first 3 bytes of each chunk, as a server may.
    received += r.body.substr(0, 3);
    if (received.size() < 10) {
      return fakes::Reply::text("", 308).with_header("Range", "bytes=0-" + std::to_string(received.size() - 1));
    }
    return fakes::Reply::json(json::Object{{"id", "f9"}, {"size", std::to_string(received.size())}});
  });
  const json::Value answer = drive()
                                 .request(kFilesCreate, {{"body", json::Object{{"name", "big.bin"}}}},
                                          MediaUpload{.data = MediaUpload::own("0123456789"), .resumable = true, .chunk_size = 4})
                                 .execute();
  EXPECT_EQ(answer, json::parse(R"({"id":"f9","size":"10"})"));
  EXPECT_EQ(received, "0123456789");
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-3/10", "bytes 3-6/10", "bytes 6-9/10", "bytes 9-9/10"}));
}

// Sends through another client, then shows each answer to `answered` on the
// caller's thread, before the code under test sees it: a test can change the
// caller's context at the moment an answer comes.
class AnswerWatch final : public http::Client {
 public:
  using Watcher = std::function<void(const http::Request&, const http::Response&)>;
  AnswerWatch(std::shared_ptr<http::Client> inner, Watcher answered)
      : inner_(std::move(inner)), answered_(std::move(answered)) {}

  [[nodiscard]] http::Response perform(const http::Request& request) override {
    http::Response response = inner_->perform(request);
    answered_(request, response);
    return response;
  }
  [[nodiscard]] std::string remap_url(std::string_view url) const override { return inner_->remap_url(url); }

 private:
  std::shared_ptr<http::Client> inner_;
  Watcher answered_;
};

// A session left half-way is cancelled at Google, with the user's token, also
// when it was the requester's end that left it. A server error is resumed
// from what the session holds until the caller's time would run out.
TEST_F(ApiClientTest, ResumableUploadLeftHalfWayIsCancelled) {
  struct Case {
    const char* name;
    int second_chunk_status;
    bool hang_up_after_first_chunk;
    int status_queries;  // made before giving up
  };
  const Case cases[] = {{"chunk refused", 400, false, 0},
                        {"requester hung up", 308, true, 0},
                        {"server errors until the caller's time runs short", 503, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> gone{false};
    std::atomic<int> chunks{0};
    std::atomic<int> queries{0};
    std::atomic<int> cancelled{0};
    serve("POST", "/upload/drive/v3/files", [&](const fakes::RecordedRequest&) {
      return fakes::Reply::json(json::Object{}).with_header(
          "Location", "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=u2");
    });
    serve("PUT", "/upload/drive/v3/files", [&](const fakes::RecordedRequest& r) {
      if (r.header("Content-Range") == "bytes */10") {
        ++queries;
        return fakes::Reply::text("", 308).with_header("Range", "bytes=0-3");
      }
      if (++chunks == 1) {
        if (c.hang_up_after_first_chunk) gone = true;
        return fakes::Reply::text("", 308).with_header("Range", "bytes=0-3");
      }
      return fakes::Reply::json(json::Object{{"error", json::Object{{"code", c.second_chunk_status}}}},
                                c.second_chunk_status);
    });
    serve("DELETE", "/upload/drive/v3/files", [&](const fakes::RecordedRequest& r) {
      if (r.query_param("upload_id") == "u2") ++cancelled;
      return fakes::Reply::text("", 499);
    });
    // The caller has time for the first pause after a failed chunk (1 s):
    // minutes, so however long the session and the chunks take to come, it
    // is never what ends the upload before the failures it is about. Its
    // time runs short when the second failed chunk is answered, counted from
    // that answer: less than the next pause (2 s), so it gives up there.
    const auto hung_up = [&] { return gone.load(); };
    const host::runtime::RequesterScope caller(
        std::make_shared<host::runtime::Requester>(hung_up, host::runtime::Deadline::after(vesk::testing::kHangGuard)));
    // Opened on this thread inside the call, as the answer comes; ends before
    // `caller`, as it began after it.
    std::optional<host::runtime::RequesterScope> short_of_time;
    int failed_chunks = 0;
    const auto watched = std::make_shared<AnswerWatch>(http, [&](const http::Request& r, const http::Response& answer) {
      if (r.method != "PUT" || answer.status < 500 || ++failed_chunks != 2) return;
      short_of_time.emplace(std::make_shared<host::runtime::Requester>(
          hung_up, host::runtime::Deadline::after(std::chrono::milliseconds(1900))));
    });
    EXPECT_ANY_THROW((void)drive(user(), watched)
                         .request(kFilesCreate, {{"body", json::Object{{"name", "big.bin"}}}},
                                  MediaUpload{.data = MediaUpload::own("0123456789"), .resumable = true, .chunk_size = 4})
                         .execute());
    EXPECT_EQ(cancelled.load(), 1) << "the DELETE carried a live token";
    EXPECT_EQ(queries.load(), c.status_queries);
    EXPECT_EQ(chunks.load(), c.hang_up_after_first_chunk ? 1 : 2 + c.status_queries);
  }
}

}  // namespace
}  // namespace vesk::google::client

namespace vesk::google::client {
namespace {

class ApiTransferTest : public ApiClientTest {
 protected:
  // A client that also sends `host` to the fake, for links outside Google.
  std::shared_ptr<http::CurlClient> http_with(const std::string& host) {
    const std::string remap = fake.remap();
    const auto eq = remap.find('=');
    const std::string base = remap.substr(eq + 1, remap.find(',', eq) - eq - 1);
    return std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(remap + "," + host + "=" + base));
  }
};

TEST_F(ApiTransferTest, PagesAreFetchedOnlyAsTheyAreAsked) {
  serve("GET", "/drive/v3/files", [](const fakes::RecordedRequest& r) {
    const auto token = r.query_param("pageToken").value_or("");
    if (token.empty()) return fakes::Reply::json(json::parse(R"({"files":[{"id":"a"}],"nextPageToken":"p2"})"));
    if (token == "p2") return fakes::Reply::json(json::parse(R"({"files":[{"id":"b"}],"nextPageToken":"p3"})"));
    return fakes::Reply::json(json::Object{});  // an empty page ends the walk
  });
  const ApiClient api = drive();
  PageIterator pages(api, api.request(kFilesList, {{"q", "trashed = false"}}));
  ASSERT_EQ(requests_to("/drive/v3/files"), 0u);
  auto first = pages.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("files").at(0).at("id"), "a");
  EXPECT_EQ(requests_to("/drive/v3/files"), 1u);
  EXPECT_EQ(pages.next()->at("files").at(0).at("id"), "b");
  EXPECT_FALSE(pages.next());
  EXPECT_FALSE(pages.next());
  EXPECT_EQ(requests_to("/drive/v3/files"), 3u);
  for (const auto& r : fake.server().requests()) {
    if (r.path == "/drive/v3/files") {
      EXPECT_EQ(r.query_param("q"), "trashed = false");
    }
  }
}

TEST_F(ApiTransferTest, ContentAnswersAreReadWithoutAltMediaAndWithinTheLimit) {
  serve("GET", "/drive/v3/files/f1/export", [](const fakes::RecordedRequest& r) {
    // files.export defines no "alt"; Google refuses it.
    if (r.query_param("alt")) return fakes::FakeGoogle::api_error(400, "Invalid parameter alt", "invalidParameter");
    return fakes::Reply::text(std::string(1000, 'x'));
  });
  serve("GET", "/drive/v3/files/f1", [](const fakes::RecordedRequest&) { return fakes::Reply::text(std::string(1000, 'y')); });
  ApiClient api = drive();
  constexpr ApiMethod kExport{"GET", "files/{fileId}/export"};
  EXPECT_EQ(api.request(kExport, {{"fileId", "f1"}, {"mimeType", "text/plain"}}).execute_content().size(), 1000u);

  api.set_max_transfer_bytes(999);
  for (const bool media : {false, true}) {
    SCOPED_TRACE(media);
    try {
      const ApiRequest request = media ? api.request(kFilesGet, {{"fileId", "f1"}})
                                       : api.request(kExport, {{"fileId", "f1"}, {"mimeType", "text/plain"}});
      (void)(media ? request.execute_media() : request.execute_content());
      FAIL() << "a download beyond the limit was accepted";
    } catch (const GoogleApiError& error) {
      EXPECT_EQ(error.status_code(), 502);
    }
  }
  try {
    (void)api.request(kFilesCreate, {}, MediaUpload{.data = MediaUpload::own(std::string(1000, 'z'))}).execute();
    FAIL() << "an upload beyond the limit was sent";
  } catch (const GoogleApiError& error) {
    EXPECT_EQ(error.status_code(), 413);
  }
  EXPECT_EQ(requests_to("/upload/drive/v3/files"), 0u);
}

TEST_F(ApiTransferTest, LinksGetTheTokenOnlyOnGoogleHostsAndNeverFollowAnotherHost) {
  std::mutex mutex;
  std::vector<std::string> authorizations;
  fake.server().on("GET", "/download/d1", [&](const fakes::RecordedRequest& r) {
    std::lock_guard lock(mutex);
    authorizations.push_back(r.header("Authorization"));
    if (!fake.token_holder(r)) return fakes::FakeGoogle::unauthenticated(!r.has_header("Authorization"));
    return fakes::Reply::text("content");
  });
  fake.server().on("GET", "/hop/same", [](const fakes::RecordedRequest&) {
    return fakes::Reply::redirect("https://drive.usercontent.google.com/download/d1");
  });
  fake.server().on("GET", "/hop/away", [](const fakes::RecordedRequest&) {
    return fakes::Reply::redirect("https://files.example.net/download/d1");
  });
  http = http_with("files.example.net");

  // An expired token is renewed once, then the link answers.
  fake.expire_access_token(token);
  EXPECT_EQ(drive().fetch_link("https://drive.usercontent.google.com/download/d1", kLinkTimeout), "content");
  ASSERT_EQ(authorizations.size(), 2u);
  EXPECT_EQ(authorizations[0], "Bearer " + token);
  EXPECT_NE(authorizations[1], authorizations[0]);

  EXPECT_EQ(drive().fetch_link("https://drive.usercontent.google.com/hop/same", kLinkTimeout), "content");

  authorizations.clear();
  EXPECT_THROW((void)drive().fetch_link("https://files.example.net/download/d1", kLinkTimeout), GoogleApiError);
  ASSERT_EQ(authorizations.size(), 1u);
  EXPECT_EQ(authorizations[0], "");  // no token left Google

  authorizations.clear();
  EXPECT_THROW((void)drive().fetch_link("https://drive.usercontent.google.com/hop/away", kLinkTimeout), GoogleApiError);
  EXPECT_TRUE(authorizations.empty());
  EXPECT_THROW((void)drive().fetch_link("http://drive.usercontent.google.com/download/d1", kLinkTimeout), GoogleApiError);

  struct HostCase {
    const char* host;
    bool google;
  };
  for (const auto& c : {HostCase{"www.googleapis.com", true}, HostCase{"drive.usercontent.google.com", true},
                        HostCase{"GOOGLEAPIS.COM", true}, HostCase{"evilgoogleapis.com", false},
                        HostCase{"googleapis.com.example.net", false}, HostCase{"lh3.googleusercontent.com", true}}) {
    EXPECT_EQ(is_google_host(c.host), c.google) << c.host;
  }
}

}  // namespace
}  // namespace vesk::google::client
