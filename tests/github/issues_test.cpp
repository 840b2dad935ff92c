#include "github/services/errors.hpp"
#include "github/helpers/issues.hpp"
#include "down_cache.hpp"
#include "github_fixture.hpp"
#include "host/cache/cache_service.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::github {
namespace {

const char* const kIssue = R"({"id":501,"node_id":"I_1","number":42,"state":"open","title":"Crash","locked":false,
  "comments":0,"created_at":"2024-05-01T08:30:00Z","updated_at":"2024-05-02T08:30:00Z","author_association":"OWNER",
  "url":"u","repository_url":"ru","labels_url":"lu","comments_url":"cu","events_url":"eu","html_url":"hu",
  "labels":[]})";

json::Value comment(int id, const char* created, const char* updated) {
  return json::Object{{"id", id}, {"body", "c" + std::to_string(id)}, {"created_at", created}, {"updated_at", updated}};
}

std::vector<std::int64_t> ids(const json::Array& comments) {
  std::vector<std::int64_t> out;
  for (const auto& c : comments) out.push_back(c.at("id").as_int64());
  return out;
}

class IssueOperations : public GithubTest {
 protected:
  static constexpr const char* kComments = "/repos/octo/api/issues/42/comments";
  host::MemoryCache cache;
};

TEST_F(IssueOperations, CreateListAndReadIssues) {
  fake.seed_object("POST", "/repos/octo/api/issues", json::parse(kIssue), 201);
  const Issue created = create_issue(*http, credential, "octo", "api", {.title = "Crash"});
  EXPECT_EQ(created.number, 42);
  EXPECT_EQ(to_iso(created.created_at), "2024-05-01T08:30:00+00:00");
  EXPECT_EQ(fake.requests_to("/repos/octo/api/issues").back().json(), json::parse(R"({"title":"Crash"})"));
  (void)create_issue(*http, credential, "octo", "api",
                     {.title = "t", .body = "", .assignees = std::vector<std::string>{}, .labels = std::vector<std::string>{}, .milestone = 3});
  EXPECT_EQ(fake.requests_to("/repos/octo/api/issues").back().json(),
            json::parse(R"({"title":"t","body":"","assignees":[],"labels":[],"milestone":3})"));

  fake.seed_object("GET", "/repos/octo/api/issues/42", json::parse(kIssue));
  EXPECT_EQ(get_issue(*http, credential, "octo", "api", 42).data.at("id"), 501);
  fake.seed_object("GET", "/repos/octo/api/issues/43", nullptr);
  fake.fail_next("GET", "/repos/octo/api/issues/43", 404, "Not Found");
  EXPECT_THROW((void)get_issue(*http, credential, "octo", "api", 43), GithubApiError);
}

TEST_F(IssueOperations, CommentsAreSentWithLineBreaksAndRefreshTheListing) {
  fake.seed_list(kComments, json::Array{comment(1, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z")});
  const auto [before, meta] = get_issue_comments(*http, credential, cache, "octo", "api", 42);
  EXPECT_EQ(ids(before), std::vector<std::int64_t>{1});
  EXPECT_EQ(fake.requests_to(kComments).size(), 2u) << "the first page, then the empty one that ends the list";

  fake.seed_object("POST", kComments, json::Object{{"id", 9}}, 201);
  const auto posted = add_issue_comment(*http, credential, "octo", "api", 42, R"(First.\nSecond C:\new)", &cache);
  EXPECT_EQ(posted, json::Object({{"id", 9}}));
  const auto sent = fake.requests_to(kComments).back();
  EXPECT_EQ(sent.json().at("body"), "First.\nSecond C:\new");
  EXPECT_EQ(sent.header("Accept"), "application/vnd.github.full+json");
  EXPECT_EQ(comment_text("a\\\\nb\\tc\nd"), "a\\\nb\\tc\nd");

  fake.seed_list(kComments, json::Array{comment(1, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"),
                                         comment(9, "2024-05-02T10:00:00Z", "2024-05-02T10:00:00Z")});
  const auto [after, after_meta] = get_issue_comments(*http, credential, cache, "octo", "api", 42);
  EXPECT_EQ(ids(after), (std::vector<std::int64_t>{9, 1})) << "the new comment shows at once";
}

TEST_F(IssueOperations, CommentListingIsCachedPerCallerAndFetchedWhole) {
  fake.add_token("gho_bob", "bob");
  json::Array comments;
  for (int i = 1; i <= 250; ++i) {
    char created[32];
    std::snprintf(created, sizeof created, "2024-01-%02dT%02d:00:00Z", 1 + i / 24 % 28, i % 24);
    comments.push_back(comment(i, created, created));
  }
  fake.seed_list(kComments, comments);
  const auto [page, meta] = get_issue_comments(*http, credential, cache, "octo", "api", 42);
  EXPECT_EQ(fake.requests_to(kComments).size(), 4u);
  for (const auto& r : fake.requests_to(kComments)) EXPECT_EQ(r.query_param("per_page"), "100");
  EXPECT_EQ(page.size(), 30u);
  EXPECT_EQ(meta, json::parse(R"({"page":1,"limit":30,"total":250,"total_page":9,"has_next":true,"has_prev":false})"));

  const auto [again, again_meta] = get_issue_comments(*http, credential, cache, "octo", "api", 42,
                                                      {.per_page = 100, .page = 3, .direction = Direction::ASC});
  EXPECT_EQ(fake.requests_to(kComments).size(), 4u) << "another page and order come from the cache";
  EXPECT_EQ(again.size(), 50u);
  EXPECT_EQ(again_meta.at("has_next"), false);
  EXPECT_EQ(again_meta.at("has_prev"), true);

  (void)get_issue_comments(*http, credential, cache, "octo", "api", 42, {.force_new = true});
  EXPECT_EQ(fake.requests_to(kComments).size(), 8u);
  const credentials::BearerTokenAuthentication bob{"gho_bob"};
  (void)get_issue_comments(*http, bob, cache, "octo", "api", 42);
  EXPECT_EQ(fake.requests_to(kComments).size(), 12u) << "another caller never reads the first one's comments";

  fake.seed_list("/repos/octo/api/issues/7/comments", json::Array{});
  const auto [none, none_meta] = get_issue_comments(*http, credential, cache, "octo", "api", 7);
  (void)get_issue_comments(*http, credential, cache, "octo", "api", 7);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none_meta.at("total_page"), 0);
  EXPECT_EQ(fake.requests_to("/repos/octo/api/issues/7/comments").size(), 2u) << "no comments: asked every time";
}

TEST_F(IssueOperations, CommentsAreListedWhileTheCacheIsDown) {
  DownCache down;
  fake.seed_list(kComments, json::Array{comment(1, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z")});
  EXPECT_EQ(ids(get_issue_comments(*http, credential, down, "octo", "api", 42).first), std::vector<std::int64_t>{1});
  EXPECT_EQ(fake.requests_to(kComments).size(), 2u);
}

TEST_F(IssueOperations, CommentBoundsAreInstantsAndTheOrderIsStable) {
  fake.seed_list(kComments, json::Array{comment(1, "2024-03-31T23:30:00Z", "2024-04-02T00:00:00Z"),
                                         comment(2, "2024-04-01T00:00:00Z", "2024-04-01T00:00:00Z"),
                                         comment(3, "2024-03-31T08:00:00Z", "2024-03-31T08:00:00Z"),
                                         comment(4, "2024-03-31T08:00:00Z", ""),
                                         comment(5, "2024-03-31T08:00:00Z", "2024-03-31T09:00:00Z")});
  struct Case {
    const char* name;
    IssueCommentsQuery query;
    std::vector<std::int64_t> expected;
  };
  const Case kCases[]{
      {"newest first, equal times keep GitHub's order, no update time dropped", {}, {2, 1, 3, 5}},
      {"ascending keeps the order of equals too", {.direction = Direction::ASC}, {3, 5, 1, 2}},
      {"by update time", {.order_by = IssueCommentOrderField::UPDATED_AT}, {1, 2, 5, 3}},
      {"a bare upper date takes in that whole day", {.created_at_to = "2024-03-31"}, {1, 3, 5}},
      {"a bare lower date starts at midnight", {.created_at_from = "2024-04-01"}, {2}},
      {"bounds are inclusive", {.created_at_from = "2024-03-31T08:00:00Z", .created_at_to = "2024-03-31T08:00:00Z"}, {3, 5}},
      {"offsets are converted", {.created_at_from = "2024-04-01T01:00:00+02:00"}, {2, 1}},
      {"empty bounds are no bounds", {.created_at_from = "", .updated_at_to = ""}, {2, 1, 3, 5}},
      {"update range", {.updated_at_from = "2024-04-01T00:00:00Z"}, {2, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(get_issue_comments(*http, credential, cache, "octo", "api", 42, c.query).first), c.expected);
  }
  EXPECT_EQ(fake.requests_to(kComments).size(), 2u);
  EXPECT_THROW((void)get_issue_comments(*http, credential, cache, "octo", "api", 42, {.created_at_to = "31/03/2024"}),
               host::BadRequestException);
}

TEST_F(IssueOperations, LocalPageMeta) {
  EXPECT_EQ(local_page_meta(2, 30, 61),
            json::parse(R"({"page":2,"limit":30,"total":61,"total_page":3,"has_next":true,"has_prev":true})"));
  EXPECT_EQ(local_page_meta(2, 30, 60).at("has_next"), false);
  EXPECT_EQ(local_page_meta(5, 30, 60),
            json::parse(R"({"page":5,"limit":30,"total":60,"total_page":2,"has_next":false,"has_prev":true})"));
  EXPECT_EQ(local_page_meta(INT64_MAX, 100, 60).at("has_next"), false);
}

TEST_F(IssueOperations, PagesFarPastTheEndAreEmpty) {
  fake.seed_list(kComments, json::Array{comment(1, "2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"),
                                         comment(2, "2024-05-02T10:00:00Z", "2024-05-02T10:00:00Z")});
  // (2^61 + 1 - 1) * 100 wraps to a negative index in 64 bits.
  for (const std::int64_t page : {std::int64_t{3}, (std::int64_t{1} << 61) + 1, INT64_MAX}) {
    const auto [items, meta] = get_issue_comments(*http, credential, cache, "octo", "api", 42,
                                                  {.per_page = 100, .page = page});
    EXPECT_TRUE(items.empty()) << page;
    EXPECT_EQ(meta.at("total_page"), 1) << page;
    EXPECT_EQ(meta.at("has_next"), false) << page;
    EXPECT_EQ(meta.at("has_prev"), true) << page;
  }
}

TEST_F(IssueOperations, IssueListingSendsItsFilters) {
  fake.seed_list("/repos/octo/api/issues", json::Array{json::parse(kIssue)});
  const auto [issues, meta] = get_issues(*http, credential, "octo", "api",
                                         {.state = IssueState::CLOSED, .labels = "bug,docs", .per_page = 250, .page = 0});
  ASSERT_EQ(issues.size(), 1u);
  const auto sent = fake.requests_to("/repos/octo/api/issues").front();
  EXPECT_EQ(sent.query_param("state"), "closed");
  EXPECT_EQ(sent.query_param("labels"), "bug,docs");
  EXPECT_EQ(sent.query_param("per_page"), "100");
  EXPECT_EQ(sent.query_param("page"), "1");
}

}  // namespace
}  // namespace vesk::github
