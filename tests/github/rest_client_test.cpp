#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "github/helpers/pagination.hpp"
#include "github_fixture.hpp"
#include "host/errors.hpp"

#include <thread>

namespace vesk::github {
namespace {

TEST(GithubQueryEncoding, WritesTheQueryAsGithubReadsIt) {
  struct Case {
    const char* name;
    QueryParams params;
    const char* text;
  };
  const Case kCases[]{
      {"search qualifiers keep ':' and spaces become '+'", {{"q", "repo:o/r is:pr"}, {"per_page", 30}},
       "q=repo:o%2Fr+is:pr&per_page=30"},
      {"a '+' inside a value is not read as a space", {{"q", "c++ label:a+b"}}, "q=c%2B%2B+label:a%2Bb"},
      {"booleans as GitHub spells them", {{"draft", true}, {"locked", false}}, "draft=true&locked=false"},
      {"absent values are left out", {{"since", nullptr}, {"page", 2}}, "page=2"},
      {"lists joined with ','", {{"labels", json::Array{"bug", "help wanted"}}}, "labels=bug%2Chelp+wanted"},
      {"a repeated name stays repeated", {{"a", "1"}, {"a", "2"}}, "a=1&a=2"},
      {"UTF-8 bytes, upper-case hex", {{"q", "é&="}}, "q=%C3%A9%26%3D"},
      {"nothing at all", {}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_query(c.params), c.text);
  }
  EXPECT_THROW((void)encode_query({{"filter", json::Object{{"a", 1}}}}), std::invalid_argument);
}

TEST(GithubPathSegment, EncodesCallerTextAndRefusesDotSegments) {
  EXPECT_EQ(path_segment("octo-org"), "octo-org");
  EXPECT_EQ(path_segment("a/b"), "a%2Fb");
  EXPECT_EQ(path_segment("x?y#z"), "x%3Fy%23z");
  EXPECT_EQ(path_segment(".github"), ".github");
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    try {
      (void)path_segment(bad);
      FAIL() << "accepted";
    } catch (const host::VeskException& e) {
      EXPECT_EQ(e.status_code(), 400);
    }
  }
}

TEST(GithubLinkHeader, ReadsPagesAndCursorsByRelation) {
  struct Case {
    const char* name;
    const char* header;
    const char* pages;
  };
  constexpr Case kCases[]{
      {"no header", "", "{}"},
      {"page numbers as integers",
       R"(<https://api.github.com/repos/o/r/issues?per_page=30&page=2>; rel="next", )"
       R"(<https://api.github.com/repos/o/r/issues?per_page=30&page=5>; rel="last")",
       R"({"next":2,"last":5})"},
      {"a cursor", R"(<https://api.github.com/orgs/o/projectsV2?after=Y3Vyc29y%3D%3D>; rel="next")",
       R"({"next":"Y3Vyc29y=="})"},
      {"page wins over after", R"(<https://x/?after=c&page=3>; rel="next")", R"({"next":3})"},
      {"before as the last resort", R"(<https://x/?before=b>; rel="prev")", R"({"prev":"b"})"},
      {"a link without page or cursor is left out", R"(<https://x/?q=1>; rel="next")", "{}"},
      {"a later link of the same relation wins", R"(<https://x/?page=2>; rel="next", <https://x/?page=3>; rel="next")",
       R"({"next":3})"},
      {"the largest page GitHub takes", R"(<https://x/?page=2147483647>; rel="last")", R"({"last":2147483647})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Value(parse_link_header(c.header)), json::parse(c.pages));
  }
  // Page numbers outside GitHub's own range would overflow the totals counted from them.
  for (const char* bad : {"<https://x/?page=2>", "<https://x/?page=2>; rel=\"next\"; x=1", "<https://x/?page=two>; rel=\"next\"",
                          "<https://x/?page=0>; rel=\"last\"", "<https://x/?page=-3>; rel=\"last\"",
                          "<https://x/?page=2147483648>; rel=\"last\"", "<https://x/?page=9223372036854775807>; rel=\"last\""}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)parse_link_header(bad), GithubRequestError);
  }
}

TEST(GithubUrl, JoinsPathToTheRootWhateverItsLeadingSlashes) {
  for (const char* path : {"repos/o/r", "/repos/o/r", "//repos/o/r"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(build_url({.path = path}), "https://api.github.com/repos/o/r");
  }
}

class RestClientTest : public GithubTest {};

TEST_F(RestClientTest, SendsGithubHeadersTheCredentialAndTheExactQuery) {
  fake.seed_list("/search/issues", json::Array{json::Object{{"number", 1}}});
  const auto answer = send_request_to_github(
      *http, credential, {.path = "search/issues", .params = {{"q", "repo:o/r is:pr c++"}, {"state", nullptr}}});
  EXPECT_EQ(answer.status_code, 200);
  EXPECT_EQ(answer.data.as_array().size(), 1u);
  EXPECT_TRUE(answer.pages.empty());
  const auto sent = fake.requests_to("/search/issues").at(0);
  EXPECT_EQ(sent.target, "/search/issues?q=repo:o%2Fr+is:pr+c%2B%2B");
  EXPECT_EQ(sent.query_param("q"), "repo:o/r is:pr c++");
  EXPECT_EQ(sent.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(sent.header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(sent.header("Authorization"), "Bearer gho_ada");
  EXPECT_TRUE(sent.body.empty());
}

TEST_F(RestClientTest, SendsAJsonBodyOnlyWhenThereIsOne) {
  fake.server().on("POST", "/repos/o/r/issues", fakes::Reply::json(json::Object{{"number", 7}}, 201));
  const auto answer = send_request_to_github(
      *http, credential,
      {.method = "POST", .path = "/repos/o/r/issues", .body = json::Object{{"title", "Bug"}, {"labels", json::Array{"a"}}}});
  EXPECT_EQ(answer.status_code, 201);
  const auto sent = fake.requests_to("/repos/o/r/issues").at(0);
  EXPECT_EQ(sent.json(), json::parse(R"({"title":"Bug","labels":["a"]})"));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST_F(RestClientTest, AnEmptySuccessIsAnEmptyResultNotAParseFailure) {
  fake.seed_object("PUT", "/user/starred/o/r", nullptr, 204);
  const auto answer = send_request_to_github(*http, credential, {.method = "PUT", .path = "user/starred/o/r"});
  EXPECT_EQ(answer.status_code, 204);
  EXPECT_TRUE(answer.data.is_null());
}

TEST_F(RestClientTest, FailuresCarryGithubsStatusAndMessage) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* path;
    int status;
    const char* message;
  };
  const Case kCases[]{
      {"unknown repository", [] {}, "repos/o/missing", 404, "GitHub answered 404 to https://api.github.com/repos/o/missing: Not Found"},
      {"scripted rate limit", [this] { fake.fail_next("GET", "/repos/o/r", 403, "API rate limit exceeded"); }, "repos/o/r",
       403, "GitHub answered 403 to https://api.github.com/repos/o/r: API rate limit exceeded"},
      {"a status GitHub should not send becomes 502",
       [this] { fake.server().on("GET", "/odd", fakes::Reply::json(json::Object{}, 302)); }, "odd", 502, nullptr},
  };
  fake.add_user("o");
  fake.add_repository("o", "r");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    try {
      (void)send_request_to_github(*http, credential, {.path = c.path});
      FAIL() << "no error";
    } catch (const GithubApiError& e) {
      EXPECT_EQ(e.status_code(), c.status);
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  credentials::BearerTokenAuthentication stranger("gho_unknown");
  try {
    (void)send_request_to_github(*http, stranger, {.path = "repos/o/r"});
    FAIL() << "no error";
  } catch (const GithubApiError& e) {
    EXPECT_EQ(e.github_status(), 401);
    EXPECT_EQ(std::string(e.what()).find("gho_unknown"), std::string::npos);
  }
}

TEST_F(RestClientTest, AnAnswerThatIsNotJsonIsABadGateway) {
  fake.server().on("GET", "/html", fakes::Reply::text("<html>unicorn</html>"));
  try {
    (void)send_request_to_github(*http, credential, {.path = "html"});
    FAIL() << "no error";
  } catch (const GithubRequestError& e) {
    EXPECT_EQ(e.status_code(), 502);
  }
}

TEST_F(RestClientTest, AHangingGithubTimesOutNamingTheUrlWithoutItsQuery) {
  fake.server().on("GET", "/slow", [this](const fakes::RecordedRequest&) {
    fake.server().block_until_released(std::chrono::seconds(20));
    return fakes::Reply::json(json::Object{});
  });
  try {
    (void)send_request_to_github(*http, credential, {.path = "slow", .params = {{"token", "x"}}});
    FAIL() << "no error";
  } catch (const GithubRequestError& e) {
    EXPECT_EQ(e.status_code(), 504);
    EXPECT_EQ(std::string(e.what()), "Request to https://api.github.com/slow timed out");
  }
  fake.server().release();
}

TEST_F(RestClientTest, AConnectionThatCannotBeMadeIsABadGateway) {
  auto unreachable = std::make_shared<http::CurlClient>(http::UpstreamRemap::parse("api.github.com=http://127.0.0.1:1"));
  try {
    (void)send_request_to_github(*unreachable, credential, {.path = "repos/o/r"});
    FAIL() << "no error";
  } catch (const GithubRequestError& e) {
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_TRUE(std::string(e.what()).starts_with("Request to https://api.github.com/repos/o/r failed: "));
  }
}

json::Array numbered(int count) {
  json::Array items;
  for (int i = 1; i <= count; ++i) items.push_back(json::Object{{"number", i}});
  return items;
}

TEST_F(RestClientTest, PageMetaCountsTheLastPageOnlyWhenNotOnIt) {
  struct Case {
    const char* name;
    int items;
    std::int64_t per_page;
    std::int64_t page;
    const char* meta;
    std::size_t requests;  // to the listing, the page itself included
  };
  constexpr Case kCases[]{
      {"one page", 12, 30, 1, R"({"page":1,"limit":30,"total":12,"total_page":1,"has_next":false,"has_prev":false})", 1},
      {"empty listing", 0, 30, 1, R"({"page":1,"limit":30,"total":0,"total_page":1,"has_next":false,"has_prev":false})", 1},
      {"first of five", 127, 30, 1, R"({"page":1,"limit":30,"total":127,"total_page":5,"has_next":true,"has_prev":false})", 2},
      {"on the last page", 127, 30, 5, R"({"page":5,"limit":30,"total":127,"total_page":5,"has_next":false,"has_prev":true})", 1},
      {"in the middle", 127, 30, 3, R"({"page":3,"limit":30,"total":127,"total_page":5,"has_next":true,"has_prev":true})", 2},
      {"beyond the end", 45, 20, 9, R"({"page":9,"limit":20,"total":45,"total_page":3,"has_next":false,"has_prev":true})", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake.server().clear_requests();
    fake.seed_list("/repos/o/r/issues", numbered(c.items));
    const RestRequest listing{.path = "repos/o/r/issues",
                              .params = {{"state", "all"}, {"per_page", c.per_page}, {"page", c.page}}};
    const auto answer = send_request_to_github(*http, credential, listing);
    const auto meta = create_github_pagination_meta(*http, credential, answer.pages, c.per_page, c.page,
                                                    static_cast<std::int64_t>(answer.data.as_array().size()), listing);
    EXPECT_EQ(json::Value(meta.to_json()), json::parse(c.meta));
    const auto sent = fake.requests_to("/repos/o/r/issues");
    ASSERT_EQ(sent.size(), c.requests);
    if (c.requests == 2) {
      EXPECT_EQ(sent[1].query_param("state"), "all");
      EXPECT_EQ(sent[1].query_param("page"), std::to_string(meta.total_page));
    }
  }
}

TEST_F(RestClientTest, FollowPagesReadsEveryPageAndStopsOnTheLastOrAShortOne) {
  // Every page of a seeded listing, the caller's parameters first; a full
  // page without a "next" link is the last.
  fake.seed_list("/repos/o/r/issues", numbered(60));
  std::vector<std::size_t> sizes;
  follow_pages(*http, credential, {.path = "repos/o/r/issues", .params = {{"state", "all"}}}, 30,
               [&](const GithubAPIResponse& answer) { return sizes.emplace_back(answer.data.as_array().size()); });
  EXPECT_EQ(sizes, (std::vector<std::size_t>{30, 30}));
  const auto sent = fake.requests_to("/repos/o/r/issues");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, "/repos/o/r/issues?state=all&per_page=30&page=2");

  // A peer that always offers a next page: a short page still ends it.
  auto endless = fakes::Reply::json(numbered(2));
  endless.headers.emplace_back("Link", "<https://api.github.com/repos/o/r/pulls?page=99>; rel=\"next\"");
  fake.server().on("GET", "/repos/o/r/pulls", endless);
  int pages = 0;
  follow_pages(*http, credential, {.path = "repos/o/r/pulls"}, 30, [&](const GithubAPIResponse& answer) {
    ++pages;
    return answer.data.as_array().size();
  });
  EXPECT_EQ(pages, 1);

  // A failure on a later page fails the whole reading.
  fake.seed_list("/repos/o/r/commits", numbered(70));
  int read = 0;
  const auto take = [&](const GithubAPIResponse& answer) {
    if (++read == 1) fake.fail_next("GET", "/repos/o/r/commits", 500, "Server Error");
    return answer.data.as_array().size();
  };
  EXPECT_THROW(follow_pages(*http, credential, {.path = "repos/o/r/commits"}, 30, take), GithubApiError);
  EXPECT_EQ(read, 1);
}

TEST_F(RestClientTest, AFailedLastPageRequestFailsTheListing) {
  fake.seed_list("/repos/o/r/commits", numbered(70));
  const RestRequest listing{.path = "repos/o/r/commits", .params = {{"per_page", 30}, {"page", 1}}};
  const auto answer = send_request_to_github(*http, credential, listing);
  fake.fail_next("GET", "/repos/o/r/commits", 500, "Server Error");
  EXPECT_THROW((void)create_github_pagination_meta(*http, credential, answer.pages, 30, 1, 30, listing), GithubApiError);
}

TEST_F(RestClientTest, CursorPagesAreWalkedWithTheCursorSentBackIntact) {
  // The fake's cursors hold a '+', which GitHub would read as a space unless
  // it is sent encoded.
  fake.seed_cursor_list("/orgs/octo/projectsV2", numbered(75));
  std::size_t seen = 0;
  std::optional<std::string> after;
  int pages = 0;
  do {
    QueryParams params{{"per_page", 30}};
    if (after) params.emplace_back("after", *after);
    const auto answer = send_request_to_github(*http, credential, {.path = "orgs/octo/projectsV2", .params = params});
    seen += answer.data.as_array().size();
    after.reset();
    if (const auto* next = answer.pages.if_contains("next")) after = std::string(next->as_string());
    ++pages;
  } while (after && pages < 10);
  EXPECT_EQ(seen, 75u);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(fake.requests_to("/orgs/octo/projectsV2").at(1).target, "/orgs/octo/projectsV2?per_page=30&after=cur%2B30");
}

TEST_F(RestClientTest, SearchReadsTheQueryAsGithubDoes) {
  fake.seed_search("/search/issues", numbered(3));
  const auto answer = send_request_to_github(
      *http, credential, {.path = "search/issues", .params = {{"q", "repo:o/r is:issue label:c++"}, {"per_page", 2}}});
  EXPECT_EQ(answer.data.at("total_count"), 3);
  EXPECT_EQ(answer.data.at("items").as_array().size(), 2u);
  EXPECT_EQ(answer.pages.at("last"), 2);
  EXPECT_EQ(fake.requests_to("/search/issues").at(0).query_param("q"), "repo:o/r is:issue label:c++");
}

TEST_F(RestClientTest, StatisticsAnswer202WhileGithubComputesThem) {
  fake.seed_statistic("/repos/o/r/stats/contributors", json::Array{json::Object{{"total", 3}}}, 1);
  const auto computing = send_request_to_github(*http, credential, {.path = "repos/o/r/stats/contributors"});
  EXPECT_EQ(computing.status_code, 202);
  EXPECT_EQ(computing.data, json::Object{});
  const auto ready = send_request_to_github(*http, credential, {.path = "repos/o/r/stats/contributors"});
  EXPECT_EQ(ready.status_code, 200);
  EXPECT_EQ(ready.data.as_array().size(), 1u);
}

}  // namespace
}  // namespace vesk::github
