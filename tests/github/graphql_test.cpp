#include "github/services/graphql/common.hpp"
#include "github/services/graphql/exception.hpp"
#include "github/services/graphql/issue.hpp"
#include "github/services/errors.hpp"
#include "github/services/graphql/client.hpp"
#include "github/helpers/organization.hpp"
#include "github/helpers/revoke.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"

#include <atomic>

namespace vesk::github {
namespace {

class GraphqlTest : public GithubTest {
 protected:
  std::vector<std::chrono::milliseconds> waits;
  http::Sleeper no_sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
};

TEST_F(GraphqlTest, SendsOneRequestWithTheDocumentAndVariables) {
  fake.on_graphql([](const std::string& query, const json::Object& variables, const fakes::RecordedRequest&) {
    return json::Value(json::Object{{"data", json::Object{{"echo", variables}, {"query", query}}}});
  });
  const json::Object variables{{"login", "octo\" } evil"}, {"first", 10}};
  const auto data = query_github_gql(*http, credential, "query($login: String!) { x }", variables, {}, no_sleep);
  EXPECT_EQ(data.at("echo"), json::Value(variables));
  const auto sent = fake.requests_to("/graphql");
  ASSERT_EQ(sent.size(), 1u) << "no schema fetch before the query";
  EXPECT_EQ(sent[0].json().at("query"), "query($login: String!) { x }");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer gho_ada");

  (void)query_github_gql(*http, credential, "{ x }", {}, {}, no_sleep);
  EXPECT_EQ(fake.requests_to("/graphql").at(1).json().at("variables"), json::Object{});
}

TEST_F(GraphqlTest, CustomHeadersWinOverDefaultsAndTheCredential) {
  const auto headers = graphql_headers(credential, http::Headers{{"Authorization", "token other"}, {"X-Extra", "1"}});
  EXPECT_EQ(headers.get("Content-Type"), "application/json");
  EXPECT_EQ(headers.get("Authorization"), "token other");
  EXPECT_EQ(headers.get_all("Authorization").size(), 1u);
  EXPECT_EQ(headers.get("X-Extra"), "1");
}

TEST_F(GraphqlTest, ReportedErrorsBecomeOne400WithTheirDetailsAndNoData) {
  fake.on_graphql([](const std::string&, const json::Object&, const fakes::RecordedRequest&) {
    return json::parse(R"({"data":{"x":1},"errors":[{"message":"first","extensions":{"code":"A"},"locations":[]},
                                                        {"message":"second"}]})");
  });
  try {
    (void)query_github_gql(*http, credential, "{ x }", {}, {}, no_sleep);
    FAIL() << "no error";
  } catch (const GraphQLError& e) {
    EXPECT_EQ(e.status_code(), 400);
    EXPECT_EQ(std::string(e.what()), "Errors occurred while executing the query: first; second");
    EXPECT_EQ(e.extra_info(), json::parse(R"({"details":[{"message":"first","extensions":{"code":"A"}},
                                                         {"message":"second","extensions":null}]})"));
  }
  // Errors without a message of text still fail, with the bare sentence.
  fake.on_graphql([](const std::string&, const json::Object&, const fakes::RecordedRequest&) {
    return json::parse(R"({"errors":[{"message":null},{"extensions":{"code":"B"}}]})");
  });
  try {
    (void)query_github_gql(*http, credential, "{ x }", {}, {}, no_sleep);
    FAIL() << "no error";
  } catch (const GraphQLError& e) {
    EXPECT_EQ(std::string(e.what()), "Errors occurred while executing the query.");
  }
}

TEST_F(GraphqlTest, RetriesGatewayFailuresThreeTimesThenGivesUp) {
  std::atomic<int> calls = 0;
  fake.on_graphql([&](const std::string&, const json::Object&, const fakes::RecordedRequest&) {
    ++calls;
    return json::Value(json::Object{{"data", json::Object{{"ok", true}}}});
  });
  fake.fail_next("POST", "/graphql", 502, "Bad gateway", 2);
  EXPECT_EQ(query_github_gql(*http, credential, "{ ok }", {}, {}, no_sleep).at("ok"), true);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(waits.size(), 2u);

  fake.fail_next("POST", "/graphql", 503, "Unavailable", 4);
  try {
    (void)query_github_gql(*http, credential, "{ ok }", {}, {}, no_sleep);
    FAIL() << "no error";
  } catch (const GithubApiError& e) {
    EXPECT_EQ(e.status_code(), 503);
  }
  EXPECT_EQ(waits.size(), 5u);

  fake.fail_next("POST", "/graphql", 401, "Bad credentials", 1);
  EXPECT_THROW((void)query_github_gql(*http, credential, "{ ok }", {}, {}, no_sleep), GithubApiError);
  EXPECT_EQ(waits.size(), 5u) << "a refusal is not retried";
}

TEST_F(GraphqlTest, OrganizationIdIsAskedOnceWithTheLoginAsAVariableAndCached) {
  fake.add_organization("octo-org", "O_kgDOAbc");
  host::MemoryCache cache;
  EXPECT_EQ(get_organization_node_id_from_name(*http, credential, cache, "octo-org"), "O_kgDOAbc");
  EXPECT_EQ(get_organization_node_id_from_name(*http, credential, cache, "octo-org"), "O_kgDOAbc");
  auto sent = fake.requests_to("/graphql");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Github-Next-Global-ID"), "1");
  EXPECT_EQ(sent[0].json().at("variables"), json::parse(R"({"login":"octo-org"})"));

  // Logins differing in case are separate entries; a login with a quote
  // cannot change the document and is simply unknown.
  EXPECT_THROW((void)get_organization_node_id_from_name(*http, credential, cache, "OCTO-ORG"), GraphQLError);
  EXPECT_THROW((void)get_organization_node_id_from_name(*http, credential, cache, "x\") { id } y: organization(login: \"octo-org"),
               GraphQLError);
  EXPECT_EQ(fake.requests_to("/graphql").size(), 3u);
  EXPECT_FALSE(cache.get(host::CacheService::build_key({"github", "organization", "id", "OCTO-ORG"})));
}

TEST_F(GraphqlTest, RevocationDeletesTheGrantWithTheAppCredentialAndReports404) {
  fake.add_token("gho_bob", "bob");
  const host::ConfigService config({{"GITHUB_CLIENT_ID", std::string(fakes::FakeGithub::kClientId)},
                                    {"GITHUB_CLIENT_SECRET", std::string(fakes::FakeGithub::kClientSecret)}},
                                   false);
  revoke_github_access_token(*http, config, "gho_bob");
  EXPECT_TRUE(fake.is_revoked("gho_bob"));
  const auto sent = fake.server().requests().back();
  EXPECT_EQ(sent.target, "/applications/Iv1.fakeclient/grant");
  EXPECT_EQ(sent.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(sent.header("Accept"), "application/vnd.github+json");
  try {
    revoke_github_access_token(*http, config, "gho_bob");
    FAIL() << "no error";
  } catch (const GithubApiError& e) {
    EXPECT_EQ(e.github_status(), 404);
  }
  const host::ConfigService wrong({{"GITHUB_CLIENT_ID", std::string(fakes::FakeGithub::kClientId)},
                                   {"GITHUB_CLIENT_SECRET", "nope"}},
                                  false);
  try {
    revoke_github_access_token(*http, wrong, "gho_ada");
    FAIL() << "no error";
  } catch (const GithubApiError& e) {
    EXPECT_EQ(e.github_status(), 401);
    EXPECT_EQ(std::string(e.what()).find("nope"), std::string::npos);
  }
  EXPECT_FALSE(fake.is_revoked("gho_ada"));
}

TEST(GraphqlText, DateTimesBecomeUtcTextForGithub) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[]{
      {"2025-02-02", "2025-02-02T00:00:00Z"},
      {"2025-02-02T00:00:00", "2025-02-02T00:00:00Z"},
      {"2025-02-02T00:00:00Z", "2025-02-02T00:00:00Z"},
      {"2025-02-02T07:30:00+07:00", "2025-02-02T00:30:00Z"},
      {"2025-02-02T10:11:12.999", "2025-02-02T10:11:12Z"},
      {"2025-02-02T10:11:12+00:00", "2025-02-02T10:11:12Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_datetime_string(c.in), c.out);
  }
  for (const char* bad : {"yesterday", "2025-02-30", "2025-13-01T00:00:00"}) {
    SCOPED_TRACE(bad);
    try {
      (void)to_datetime_string(bad);
      FAIL() << "accepted";
    } catch (const host::VeskException& e) {
      EXPECT_EQ(e.status_code(), 400);
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported datetime format: ") + bad);
    }
  }
}

TEST(GraphqlAnswer, PageCountsCoverTheTotalWhateverCountGithubSends) {
  struct Case {
    const char* total_count;
    std::int64_t total;
    std::int64_t total_page;
  };
  constexpr Case kCases[]{
      {"0", 0, 0},
      {"30", 30, 1},
      {"31", 31, 2},
      {"-5", 0, 0},
      {"\"12\"", 0, 0},
      {"9223372036854775807", 9223372036854775807, 307445734561825861},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.total_count);
    const auto connection =
        json::parse(std::string(R"({"pageInfo":{"hasNextPage":false},"totalCount":)") + c.total_count + "}");
    const GithubApiCursorMeta meta = cursor_meta_of(connection.as_object(), 30);
    EXPECT_EQ(meta.total, c.total);
    EXPECT_EQ(meta.total_page, c.total_page);
  }
}

TEST(GraphqlText, PageArgumentsQuoteTheCursorSafely) {
  EXPECT_EQ(construct_page_query(false, 10, std::nullopt), ", first: 10");
  EXPECT_EQ(construct_page_query(false, 10, "abc"), ", first: 10, after: \"abc\"");
  EXPECT_EQ(construct_page_query(true, 5, ""), ", last: 5");
  EXPECT_EQ(construct_page_query(true, 5, "Y3I="), ", last: 5, before: \"Y3I=\"");
  EXPECT_EQ(construct_page_query(false, 1, "x\") { secret } #"), ", first: 1, after: \"x\\\") { secret } #\"");
  EXPECT_EQ(graphql_string("a\\b\nc"), "\"a\\\\b\\nc\"");
}

}  // namespace
}  // namespace vesk::github
