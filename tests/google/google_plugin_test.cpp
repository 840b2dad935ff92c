// The plugin "google" end to end: the real server, a fake Google, and the test
// playing the user's browser through consent, callback and the API routes.

#include "fakes/requester_who_hangs_up.hpp"
#include "google/credentials/auth_string.hpp"
#include "google/plugin.hpp"
#include "google_server.hpp"
#include "linked_account.hpp"
#include "host/crypto/base64.hpp"
#include "host/logging.hpp"
#include "host/store/third_party_integration_service.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vesk::google::testing {
namespace {

constexpr const char* kCallbackUrl = "https://app.example.test/linked?from=e2e";
constexpr const char* kCallbackPath = "/connectors/google/success-authorize-callback";

GoogleServer& server() {
  static GoogleServer instance([](server::PluginList& plugins) { add_google_plugin(plugins); });
  return instance;
}

std::string decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

std::optional<std::string> query_param(const std::string& url, const std::string& name) {
  const auto question = url.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return decoded(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

// Starts linking and lets `email` consent at the fake: the address Google
// sends the browser back to.
std::string consent(const Caller& caller, const std::string& email) {
  server().google().set_consenting_account(email);
  const auto started = server().call("POST", "google", "/integrations", &caller,
                                     json::Object{{"callback_url", kCallbackUrl}});
  const std::string url(data_of(started).at("url").as_string());
  const auto at_google = server().visit(url);
  EXPECT_EQ(at_google.status, 302) << at_google.body;
  return at_google.header("Location").value_or("");
}

// Links `email` for `caller`; the callback's answer.
http::Response link(const Caller& caller, const std::string& email) {
  return server().visit(consent(caller, email));
}

host::store::ThirdPartyIntegrationAuth stored(const Caller& caller, const std::string& email) {
  const auto record = server().services().integrations().get_integration(caller.client_id, caller.user_id, "google",
                                                                         email);
  if (!record) throw std::runtime_error("no stored integration for " + email);
  return *record;
}

json::Value auth_data(const host::store::ThirdPartyIntegrationAuth& record) {
  return json::parse(record.auth_string.value_or("null"));
}

// Stores a Google integration for the caller as a link would have left it.
void store_record(const Caller& caller, const std::string& identifier, std::optional<std::string> auth_string,
                  bool selected = false) {
  host::store::ThirdPartyIntegrationAuth record;
  record.client_id = caller.client_id;
  record.user_id = caller.user_id;
  record.connector = "google";
  record.user_identifier = identifier;
  record.auth_string = std::move(auth_string);
  record.selected = selected;
  (void)server().services().integrations().create_integration(record);
}

TEST(GooglePluginTest, ConsentUrlAsksForOfflineAccessWithFreshConsent) {
  const Caller caller = server().new_caller("consent-url");
  const auto started = server().call("POST", "google", "/integrations", &caller,
                                     json::Object{{"callback_url", kCallbackUrl}});
  const std::string url(data_of(started).at("url").as_string());
  EXPECT_TRUE(url.starts_with("https://accounts.google.com/o/oauth2/auth?")) << url;
  struct Case {
    const char* name;
    std::string value;
  };
  const Case kCases[]{
      {"response_type", "code"},
      {"client_id", server().google().client_id()},
      {"redirect_uri", std::string(kApiUrl) + kCallbackPath},
      {"scope", "openid https://www.googleapis.com/auth/userinfo.email "
                "https://www.googleapis.com/auth/userinfo.profile"},
      {"access_type", "offline"},
      {"include_granted_scopes", "false"},
      {"prompt", "consent"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(query_param(url, c.name), c.value);
  }
  const json::Value state = json::parse(
      host::crypto::base64url_decode(query_param(url, "state").value_or("")));
  EXPECT_EQ(state.at("client_id"), json::Value(caller.client_id));
  EXPECT_EQ(state.at("user_id"), json::Value(caller.user_id));
  EXPECT_EQ(state.at("state_code").as_string().size(), 22u) << "16 random bytes";
}

TEST(GooglePluginTest, LinkedAccountAnswersUserInfoAndSurvivesAnExpiredToken) {
  const Caller caller = server().new_caller("linker", /*can_get_integrations=*/true);
  // Tokens that live 100 s count as expired when read (they would die in flight).
  server().google().set_token_lifetime(std::chrono::seconds(100));
  const auto linked = link(caller, "ada@example.com");
  server().google().set_token_lifetime(std::chrono::seconds(3599));
  EXPECT_EQ(linked.status, 307) << linked.body;
  EXPECT_EQ(linked.header("Location").value_or(""), std::string(kCallbackUrl) + "&user_identifier=ada%40example.com");

  const auto record = stored(caller, "ada@example.com");
  EXPECT_EQ(record.auth_scopes, GoogleApiPlugin::base_scope());
  const json::Value auth = auth_data(record);
  const std::string first_token(auth.at("access_token").as_string());
  EXPECT_TRUE(server().google().is_active(first_token));
  EXPECT_TRUE(auth.at("refresh_token").is_string());
  const std::string expiry(auth.at("expiry").as_string());
  EXPECT_EQ(expiry.size() >= 19 && expiry.find('+') == std::string::npos && expiry.back() != 'Z', true) << expiry;

  const int dead_before = server().google().expired_tokens_presented();
  const json::Value info = data_of(server().call("POST", "google", "/userinfo", &caller, json::Object{}));
  EXPECT_EQ(info.at("email"), json::Value("ada@example.com"));
  EXPECT_EQ(info.at("verified_email"), json::Value(true));
  EXPECT_EQ(info.at("given_name"), json::Value("Ada"));

  // A token that would die in flight is renewed before it is sent, never
  // refused first, and the renewed one is stored.
  const std::string in_use(auth_data(stored(caller, "ada@example.com")).at("access_token").as_string());
  EXPECT_NE(in_use, first_token);
  EXPECT_EQ(server().google().expired_tokens_presented(), dead_before);

  // Google stops taking the stored token: the call refreshes and still answers.
  server().google().expire_access_token(in_use);
  const std::size_t exchanges = server().google_requests("/token").size();
  EXPECT_EQ(data_of(server().call("POST", "google", "/userinfo", &caller)).at("email"),
            json::Value("ada@example.com"));
  EXPECT_EQ(server().google_requests("/token").size(), exchanges + 1);
  // The renewed token was stored: the next call starts with it, without a refresh.
  const std::string renewed(auth_data(stored(caller, "ada@example.com")).at("access_token").as_string());
  EXPECT_NE(renewed, in_use);
  EXPECT_TRUE(server().google().is_active(renewed));
  (void)data_of(server().call("POST", "google", "/userinfo", &caller));
  EXPECT_EQ(server().google_requests("/token").size(), exchanges + 1);

  // Reading the integration refreshes the stored token and saves it.
  const json::Value read = data_of(server().call("GET", "google", "/integrations/ada@example.com", &caller));
  EXPECT_EQ(read.at("user_identifier"), json::Value("ada@example.com"));
  const json::Value saved = auth_data(stored(caller, "ada@example.com"));
  const std::string saved_token(saved.at("access_token").as_string());
  EXPECT_NE(saved_token, first_token);
  EXPECT_TRUE(server().google().is_active(saved_token));
  EXPECT_EQ(saved.at("refresh_token"), auth.at("refresh_token")) << "Google sends no new refresh token";
  EXPECT_EQ(json::parse(read.at("auth_string").as_string()), saved);

  // The saved token is fresh: the next call needs no exchange, and another
  // read changes nothing.
  const std::size_t after_save = server().google_requests("/token").size();
  EXPECT_EQ(data_of(server().call("POST", "google", "/userinfo", &caller)).at("email"),
            json::Value("ada@example.com"));
  EXPECT_EQ(data_of(server().call("GET", "google", "/integrations/ada@example.com", &caller)).at("auth_string"),
            read.at("auth_string"));
  EXPECT_EQ(server().google_requests("/token").size(), after_save);
}

TEST(GooglePluginTest, SelectGetAndRemoveAnIntegration) {
  server().google().add_account({.email = "grace@example.com", .name = "Grace Hopper"});
  const Caller reader = server().new_caller("manager", /*can_get_integrations=*/true);
  ASSERT_EQ(link(reader, "grace@example.com").status, 307);
  EXPECT_EQ(data_of(server().call("GET", "google", "/integration-exists", &reader)),
            json::parse(R"({"has_integration":true})"));

  EXPECT_EQ(data_of(server().call("POST", "google", "/integrations/grace@example.com", &reader)),
            json::parse(R"({"success":true})"));
  EXPECT_TRUE(stored(reader, "grace@example.com").selected);

  const json::Value not_found = json::parse(
      R"({"success":false,"error":"Integration does not exist: No nobody@example.com account found on google. )"
      R"(Please integrate first."})");
  EXPECT_EQ(data_of(server().call("POST", "google", "/integrations/nobody@example.com", &reader)), not_found);
  EXPECT_EQ(data_of(server().call("GET", "google", "/integrations/nobody@example.com", &reader)), not_found);
  EXPECT_EQ(data_of(server().call("DELETE", "google", "/integrations/nobody@example.com", &reader)), not_found);

  const json::Value read = data_of(server().call("GET", "google", "/integrations/grace@example.com", &reader));
  EXPECT_EQ(read.at("connector"), json::Value("google"));
  EXPECT_EQ(read.at("selected"), json::Value(true));

  // A client without the right to read integrations learns nothing.
  Caller other = server().new_caller("no-reader");
  EXPECT_EQ(data_of(server().call("GET", "google", "/integrations/grace@example.com", &other)),
            json::parse(R"({"success":false,"error":"Client is not authorized to get integrations"})"));

  const json::Value tokens = auth_data(stored(reader, "grace@example.com"));
  const std::string token(tokens.at("access_token").as_string());
  const std::string refresh_token(tokens.at("refresh_token").as_string());
  {
    // The token travels in the revocation's URL: no log line, at any level,
    // may show it.
    host::configure_logging("trace");
    host::LogCapture logs;
    EXPECT_EQ(data_of(server().call("DELETE", "google", "/integrations/grace@example.com", &reader)),
              json::parse(R"({"success":true})"));
    host::configure_logging("info");
    EXPECT_FALSE(logs.lines().empty()) << "the removal was logged";
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
  EXPECT_TRUE(server().google().is_revoked(token));
  EXPECT_TRUE(server().google().is_revoked(refresh_token));
  const auto revocations = server().google_requests("/revoke");
  ASSERT_FALSE(revocations.empty());
  EXPECT_EQ(revocations.back().method, "POST");
  EXPECT_EQ(revocations.back().query, (fakes::Pairs{{"token", token}})) << "the access token, as the query";
  EXPECT_TRUE(revocations.back().body.empty());
  EXPECT_EQ(revocations.back().header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(data_of(server().call("GET", "google", "/integration-exists", &reader)),
            json::parse(R"({"has_integration":false})"));
}

// Google refusing the revocation, whatever it answers, does not keep the
// record: the user asked for the link to end here.
TEST(GooglePluginTest, RemovalDeletesEvenWhenGoogleRefusesTheRevocation) {
  const Caller caller = server().new_caller("stale-remover");
  struct Case {
    const char* identifier;
    bool revocation_unavailable;
  };
  const Case kCases[]{
      {"gone@example.com", false},         // a token Google never issued: 400
      {"unavailable@example.com", true},  // Google's revocation endpoint down: 503
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.identifier);
    store_record(caller, c.identifier, credentials::write_auth_string(
        "ya29.never-issued", c.revocation_unavailable ? std::optional(server().google().issue_refresh_token(c.identifier)) : std::nullopt,
        std::nullopt));
    const auto revocations = server().google_requests("/revoke").size();
    server().google().set_revocation_unavailable(c.revocation_unavailable);
    const json::Value answer =
        data_of(server().call("DELETE", "google", std::string("/integrations/") + c.identifier, &caller));
    server().google().set_revocation_unavailable(false);
    EXPECT_EQ(answer, json::parse(R"({"success":true})"));
    EXPECT_EQ(server().google_requests("/revoke").size(), revocations + 1) << "the revocation was sent";
    EXPECT_FALSE(server().services().integrations().get_integration(caller.client_id, caller.user_id, "google",
                                                                    c.identifier));
  }
}

// What removal does with a record whose credential holds no usable access
// token: without the member the record is malformed and kept; a token Google
// cannot take is still sent, and refused, and the record goes.
TEST(GooglePluginTest, RemovalOfARecordWithoutAUsableAccessToken) {
  const Caller caller = server().new_caller("token-less");
  const json::Value missing_key = json::parse(R"({"success":false,"error":"missing key: 'access_token'"})");
  const json::Value removed = json::parse(R"({"success":true})");
  struct Case {
    const char* identifier;
    std::optional<std::string> auth_string;
    json::Value answer;
    bool revocation_sent;
    bool kept;
  };
  const Case kCases[]{
      {"no-member@example.com", R"({"refresh_token": "1//any", "expiry": null})", missing_key, false, true},
      {"no-credential@example.com", std::nullopt, missing_key, false, true},
      {"empty-token@example.com", R"({"access_token": "", "refresh_token": null, "expiry": null})", removed, true,
       false},
      {"null-token@example.com", R"({"access_token": null, "refresh_token": null, "expiry": null})", removed, false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.identifier);
    store_record(caller, c.identifier, c.auth_string);
    const auto revocations = server().google_requests("/revoke").size();
    EXPECT_EQ(data_of(server().call("DELETE", "google", std::string("/integrations/") + c.identifier, &caller)),
              c.answer);
    EXPECT_EQ(server().google_requests("/revoke").size(), revocations + (c.revocation_sent ? 1 : 0));
    EXPECT_EQ(server().services().integrations().get_integration(caller.client_id, caller.user_id, "google",
                                                                 c.identifier).has_value(),
              c.kept);
  }
}

// A refresh that fails, Google refusing the grant included, is not the
// reader's failure: the record comes back with its old tokens, unchanged in
// the store, and the account still counts as linked.
TEST(GooglePluginTest, ReadingKeepsTheOldRecordWhenTheRefreshFails) {
  const Caller caller = server().new_caller("no-refresh", /*can_get_integrations=*/true);
  struct Case {
    const char* identifier;
    std::string auth_string;
  };
  const Case kCases[]{
      {"old@example.com",
       R"({"access_token": "ya29.old", "refresh_token": null, "expiry": "2020-01-01T00:00:00"})"},
      // A refresh token Google never issued is one it refuses (invalid_grant).
      {"refused@example.com", credentials::write_auth_string("ya29.old", std::string("1//revoked"),
                                                             std::chrono::system_clock::now() - std::chrono::hours(1))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.identifier);
    store_record(caller, c.identifier, c.auth_string);
    const json::Value read =
        data_of(server().call("GET", "google", std::string("/integrations/") + c.identifier, &caller));
    ASSERT_TRUE(read.is_object() && read.as_object().contains("auth_string")) << json::dump(read);
    EXPECT_EQ(read.at("user_identifier"), json::Value(c.identifier));
    EXPECT_EQ(read.at("auth_string"), json::Value(c.auth_string));
    const auto kept = server().services().integrations().get_integration(caller.client_id, caller.user_id, "google",
                                                                         c.identifier);
    ASSERT_TRUE(kept) << "the record was removed";
    EXPECT_EQ(kept->auth_string, c.auth_string);
  }
  EXPECT_EQ(data_of(server().call("GET", "google", "/integration-exists", &caller)),
            json::parse(R"({"has_integration":true})"));
}

// Refreshes the fake Google answered so far.
std::size_t refreshes() {
  std::size_t count = 0;
  for (const auto& request : server().google_requests("/token")) {
    if (fakes::pair_value(request.form(), "grant_type") == "refresh_token") ++count;
  }
  return count;
}

// A linked account whose stored token is due for renewal.
void link_due(const Caller& caller, const std::string& email) {
  link_google_account(server().services(), server().google(), caller.client_id, caller.user_id, "google", email, {},
                      std::chrono::system_clock::now() - std::chrono::hours(1));
}

bool has_integration(const Caller& caller) {
  return data_of(server().call("GET", "google", "/integration-exists", &caller)).at("has_integration") ==
         json::Value(true);
}

// Google hands out a new refresh token with each refresh here and refuses the
// old one: requests that renewed each on their own would all but one be
// refused, and lose the link.
TEST(GooglePluginTest, ConcurrentCallsOfOneUserRenewItsTokenOnce) {
  constexpr std::size_t kCalls = 8;
  const Caller caller = server().new_caller("busy");
  link_due(caller, "ada@example.com");
  server().google().set_rotate_refresh_tokens(true);
  const std::size_t before = refreshes();
  std::vector<int> statuses(kCalls);
  std::vector<std::thread> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.emplace_back([&, i] { statuses[i] = server().call("POST", "google", "/userinfo", &caller).status; });
  }
  for (auto& call : calls) call.join();
  server().google().set_rotate_refresh_tokens(false);
  for (const int status : statuses) EXPECT_EQ(status, 200);
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_TRUE(server().google().is_active(
      std::string(auth_data(stored(caller, "ada@example.com")).at("access_token").as_string())));
}

TEST(GooglePluginTest, ARequesterWhoHangsUpDuringRenewalLeavesTheNewTokenStored) {
  const Caller caller = server().new_caller("leaver");
  link_due(caller, "ada@example.com");
  const json::Value linked = auth_data(stored(caller, "ada@example.com"));
  server().google().set_rotate_refresh_tokens(true);
  server().google().hold_next_refresh();
  const std::size_t before = refreshes();
  const std::size_t seen = server().google().server().request_count();
  {
    fakes::RequesterWhoHangsUp leaver([&] { (void)server().call("POST", "google", "/userinfo", &caller); });
    ASSERT_TRUE(server().google().server().wait_for_requests(seen + 1));
    leaver.hang_up();
    server().google().server().release();
  }
  // The refresh token Google rotated away was never presented again: the next
  // call starts from the stored renewal (or waits for it to be stored).
  EXPECT_EQ(data_of(server().call("POST", "google", "/userinfo", &caller)).at("email"),
            json::Value("ada@example.com"));
  server().google().set_rotate_refresh_tokens(false);
  EXPECT_EQ(refreshes(), before + 1);
  EXPECT_NE(auth_data(stored(caller, "ada@example.com")).at("refresh_token"), linked.at("refresh_token"));
}

// Neither an outage nor a refused grant removes the link: an outage answers
// 503 with Retry-After, a refused grant 401 asking for the account to be
// linked again (the caller removes it and links anew); the record stays as
// it was either way.
TEST(GooglePluginTest, AnOutageOrARefusedGrantAtGoogleKeepsTheLink) {
  struct Case {
    const char* name;
    bool google_down;
    int status;
    const char* detail_part;
  };
  const Case kCases[]{
      {"Google is down", true, 503, "Google could not answer, try again later"},
      {"Google refuses the grant", false, 401, "the Google account must be linked again"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Caller caller = server().new_caller("renewal-" + std::to_string(++round));
    // A refresh token Google never issued is one it refuses: as a revoked one.
    const std::string auth_string = credentials::write_auth_string(
        server().google().issue_access_token("ada@example.com"),
        c.google_down ? server().google().issue_refresh_token("ada@example.com") : "1//revoked",
        std::chrono::system_clock::now() - std::chrono::hours(1));
    store_record(caller, "ada@example.com", auth_string, /*selected=*/true);
    if (c.google_down) server().google().fail_next_token_request();

    const auto answer = server().call("POST", "google", "/userinfo", &caller);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_NE(answer.json().at("detail").as_string().find(c.detail_part), std::string::npos) << answer.body;
    EXPECT_EQ(answer.header("Retry-After").has_value(), c.google_down);
    EXPECT_TRUE(has_integration(caller));
    EXPECT_EQ(stored(caller, "ada@example.com").auth_string, auth_string);
    if (c.google_down) {
      EXPECT_EQ(server().call("POST", "google", "/userinfo", &caller).status, 200) << "once Google is back";
    }
  }
}

TEST(GooglePluginTest, CallbackFailuresReturnTheBrowserWithTheirCode) {
  const Caller caller = server().new_caller("twice");
  ASSERT_EQ(link(caller, "ada@example.com").status, 307);
  const auto before = stored(caller, "ada@example.com");
  struct Case {
    const char* name;
    std::string consenting;
    const char* error;
  };
  const Case kCases[]{
      {"same account again", "ada@example.com", "duplicate_user_error"},
      {"user denies", "", "cancelled_error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto back = link(caller, c.consenting);
    EXPECT_EQ(back.status, 302) << back.body;
    EXPECT_EQ(back.header("Location"), std::string(kCallbackUrl) + "&error=" + c.error);
  }
  EXPECT_EQ(stored(caller, "ada@example.com"), before) << "the linked record stays as it was";
}

TEST(GooglePluginTest, CallersWithoutAUsableGoogleLinkAreRefused) {
  const Caller stranger = server().new_caller("stranger");
  const Caller master{kMasterKey, "", "", ""};
  struct Case {
    const char* name;
    const Caller* caller;
    http::Headers headers;
    int status;
    const char* detail;
  };
  const Case kCases[]{
      {"no integration", &stranger, {}, 404,
       "Integration does not exist: No account is linked to google. Please integrate first."},
      {"named integration missing", &stranger, {{"x-vesk-integration", "zed@example.com"}}, 404,
       "Integration does not exist: No zed@example.com account found on google. Please integrate first."},
      {"master key without a default credential", &master, {}, 401,
       "No default Google credentials are set up for master keys"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = server().call("POST", "google", "/userinfo", c.caller, std::nullopt, c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json().at("detail"), json::Value(c.detail));
  }
  const auto custom = server().call("POST", "google", "/integrations", &stranger,
                                    json::Object{{"auth_type", "custom"}, {"configuration", json::Object{}}});
  EXPECT_EQ(custom.status, 501);
  EXPECT_EQ(custom.json().at("detail"), json::Value("Custom configuration not supported by this plugin"));
}

}  // namespace
}  // namespace vesk::google::testing
