// Contribution statistics: folding the collector's lists into aggregates, the
// choice of logins, and the contributor search resolving a free-text name and
// counting that user's activity against the fake GitHub.

#include "github/services/errors.hpp"
#include "github/helpers/statistics/activity.hpp"
#include "github/helpers/statistics/contributor_search.hpp"
#include "github/helpers/statistics/user_statistics.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "record/typed_record.hpp"

#include <atomic>
#include <mutex>

namespace vesk::github::statistics {
namespace {

json::Array list(const char* text) { return json::parse(text).as_array(); }

TEST(ContributionAggregates, FoldEachKindByRepository) {
  struct Case {
    const char* name;
    std::function<json::Value(const json::Array&)> fold;
    const char* contributions;
    const char* expected;
  };
  const Case cases[] = {
      {"commits never read items",
       [](const json::Array& l) { return record::to_json(calculate_commit_aggregate(l)); },
       R"([{"repository":"o/a","total_count":4,"additional_data":[{"bad":1}]},{"repository":"o/b","total_count":1}])",
       R"({"total_contributions":5,"total_repositories":2,"breakdown":[{"repository":"o/a","count":4},{"repository":"o/b","count":1}]})"},
      {"issues: closed with and without reason, open, other",
       [](const json::Array& l) { return record::to_json(calculate_issue_aggregate(l)); },
       R"([{"repository":"o/a","total_count":9,"additional_data":[
            {"number":1,"state":"CLOSED","state_reason":"COMPLETED"},
            {"number":2,"state":"CLOSED","state_reason":null},
            {"number":3,"state":"CLOSED","state_reason":"NOT_PLANNED"},
            {"number":4,"state":"OPEN","state_reason":"COMPLETED"},
            {"number":5,"state":"LOCKED"},
            {"number":5,"state":"CLOSED","state_reason":"DUPLICATED"}]}])",
       R"({"total_contributions":9,"total_repositories":1,"breakdown":[{"repository":"o/a","count":9,"count_open":1,)"
       R"("count_closed":4,"count_duplicated":1,"count_completed":1,"count_not_planned":1,"issue_numbers":[1,2,3,4,5,5]}],)"
       R"("total_open_issues":1,"total_closed_issues":4,"total_duplicated_issues":1,"total_completed_issues":1,)"
       R"("total_not_planned_issues":1})"},
      {"pull requests: count is GitHub's, states from the items present",
       [](const json::Array& l) { return record::to_json(calculate_pull_request_aggregate(l)); },
       R"([{"repository":"o/a","total_count":7,"additional_data":[{"number":1,"state":"MERGED"},
            {"number":2,"state":"OPEN"},{"number":3,"state":"closed"}]},
           {"repository":"o/b","total_count":2,"additional_data":[]}])",
       R"({"total_contributions":9,"total_repositories":2,"breakdown":[{"repository":"o/a","count":7,"count_merged":1,)"
       R"("count_closed":0,"count_open":1,"pull_request_numbers":[1,2,3]},{"repository":"o/b","count":2,"count_merged":0,)"
       R"("count_closed":0,"count_open":0,"pull_request_numbers":[]}],"total_open_pull_requests":1,)"
       R"("total_closed_pull_requests":0,"total_merged_pull_requests":1})"},
      {"reviews: three of one pull request, comments whatever the state",
       [](const json::Array& l) { return record::to_json(calculate_pull_request_review_aggregate(l)); },
       R"([{"repository":"o/a","total_count":3,"additional_data":[{"number":8,"state":"APPROVED","comments":2},
            {"number":8,"state":"CHANGES_REQUESTED","comments":1},{"number":8,"state":"COMMENTED","comments":4}]}])",
       R"({"total_contributions":3,"total_repositories":1,"breakdown":[{"repository":"o/a","count":3,"comments":7,)"
       R"("approvals":1,"rejections":1,"dismissed_reviews":0,"pending_reviews":0,"pull_request_numbers":[8,8,8]}],)"
       R"("total_comments":7,"total_approvals":1,"total_rejections":1,"total_dismissed_reviews":0,"total_pending_reviews":0})"},
      {"an empty list is an aggregate of zeros",
       [](const json::Array& l) { return record::to_json(calculate_issue_aggregate(l)); }, "[]",
       R"({"total_contributions":0,"total_repositories":0,"breakdown":[],"total_open_issues":0,"total_closed_issues":0,)"
       R"("total_duplicated_issues":0,"total_completed_issues":0,"total_not_planned_issues":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(c.fold(list(c.contributions))), c.expected);
  }
  // Data the collector always writes cannot be missing silently.
  EXPECT_THROW((void)calculate_pull_request_aggregate(list(R"([{"repository":"o/a"}])")), GithubRequestError);
}

TEST(ContributionAggregates, UnrequestedKindsAreNullAndPullRequestsComeBeforeIssues) {
  UserContributionStats stats;
  stats.issues_stats = calculate_issue_aggregate({});
  stats.prs_stats = calculate_pull_request_aggregate({});
  const std::string text = json::dump(record::to_json(stats));
  EXPECT_EQ(text.rfind(R"({"commits_stats":null,"prs_stats":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("pr_reviews_stats":null})"), std::string::npos);
  EXPECT_LT(text.find("prs_stats"), text.find("issues_stats"));
}

class UserStatisticsTest : public GithubTest {
 protected:
  UserStatisticsTest() {
    fake.add_organization("octo-org", "O_node");
    fake.on_graphql([this](const std::string& query, const json::Object& variables, const fakes::RecordedRequest&) {
      std::lock_guard lock(mutex_);
      if (query.find("organization(login:") != std::string::npos) {  // the organisation's node id
        return json::Value(json::Object{{"data", json::Object{{"organization", json::Object{{"id", "O_node"}}}}}});
      }
      asked_.push_back(variables);
      queries_.push_back(query);
      json::Object collection;
      for (const char* field : {"commitContributionsByRepository", "issueContributionsByRepository",
                                "pullRequestContributionsByRepository", "pullRequestReviewContributionsByRepository"}) {
        collection[field] = json::Array{};
      }
      return json::Value(json::Object{
          {"data", json::Object{{"user", json::Object{{"contributionsCollection", collection}}}}}});
    });
  }

  std::vector<json::Object> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }

  std::vector<std::string> logins(const UserStatistics& stats) {
    std::vector<std::string> out;
    for (const auto& [login, _] : stats) out.push_back(login);
    return out;
  }

  host::MemoryCache cache;
  std::atomic<int> member_lookups{0};
  StatisticsServices services{*http, credential, cache, nullptr, [this](const std::string& organization) {
                                ++member_lookups;
                                EXPECT_EQ(organization, "octo-org");
                                return std::vector<std::string>{"Zed", "ada"};
                              }};

 private:
  std::mutex mutex_;
  std::vector<json::Object> asked_;
  std::vector<std::string> queries_;
};

TEST_F(UserStatisticsTest, NamedLoginsOrTheOrganisationsMembers) {
  // Named logins as written, a repeat keeping its first place; with an
  // organisation they are limited to it and its members are not listed.
  const auto named = get_user_statistics(services, "2024-03-01", "2024-03-08", std::nullopt, "octo-org",
                                         Usernames{std::vector<std::string>{"Bob", "ada", "Bob"}});
  EXPECT_EQ(logins(named), (std::vector<std::string>{"Bob", "ada"}));
  EXPECT_EQ(member_lookups, 0);
  for (const auto& variables : asked()) EXPECT_EQ(variables.at("organizationID"), json::Value("O_node"));
  const auto& first = named.front().second;
  EXPECT_TRUE(first.commits_stats && first.issues_stats && first.prs_stats && first.pr_reviews_stats);

  // No logins: the organisation's members; only the kinds asked for.
  const auto members = get_user_statistics(services, "2024-03-01", "2024-03-08",
                                           std::vector<FragmentTypes>{FragmentTypes::ISSUE}, "octo-org", Usernames{""});
  EXPECT_EQ(logins(members), (std::vector<std::string>{"Zed", "ada"}));
  EXPECT_EQ(member_lookups, 1);
  EXPECT_TRUE(members.front().second.issues_stats);
  EXPECT_FALSE(members.front().second.commits_stats || members.front().second.prs_stats ||
               members.front().second.pr_reviews_stats);
}

TEST_F(UserStatisticsTest, AKindNamedAgainIsAskedForOnce) {
  const auto stats = get_user_statistics(
      services, "2024-03-01", "2024-03-08",
      std::vector<FragmentTypes>{FragmentTypes::ISSUE, FragmentTypes::ISSUE, FragmentTypes::ISSUE}, std::nullopt,
      Usernames{"ada"});
  ASSERT_EQ(queries().size(), 1u);
  const std::string query = queries().front();
  const auto first = query.find("issueContributionsByRepository");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(query.find("issueContributionsByRepository", first + 1), std::string::npos);
  EXPECT_TRUE(stats.front().second.issues_stats);
}

TEST_F(UserStatisticsTest, NeitherLoginsNorOrganisationIsRefusedBeforeAnyCall) {
  fake.server().clear_requests();
  for (const auto& username : {std::optional<Usernames>{}, std::optional<Usernames>{Usernames{""}},
                               std::optional<Usernames>{Usernames{std::vector<std::string>{}}}}) {
    try {
      (void)get_user_statistics(services, "2024-03-01", "2024-03-08", std::nullopt, std::string(), username);
      ADD_FAILURE() << "accepted";
    } catch (const host::BadRequestException& error) {
      EXPECT_STREQ(error.what(), "Either username or organization must be provided");
    }
  }
  EXPECT_EQ(fake.server().request_count(), 0u);
}

TEST(ContributorCandidates, KeepTheBestTenNewcomersBehindEqualScores) {
  std::vector<Candidate> candidates;
  for (int i = 0; i < 10; ++i) add_candidate(candidates, {"m" + std::to_string(i), i < 5 ? 0.5 : 0.4});
  add_candidate(candidates, {"late-equal", 0.4});  // behind the equal ones: dropped at the cap
  EXPECT_EQ(candidates.back().login, "m9");
  add_candidate(candidates, {"better", 0.45});
  ASSERT_EQ(candidates.size(), MAX_MATCHES);
  EXPECT_EQ(candidates[5].login, "better");
  EXPECT_EQ(candidates.back().login, "m8");
  add_candidate(candidates, {"top", 0.9});
  EXPECT_EQ(candidates.front().login, "top");
}

class ContributorSearchTest : public GithubTest {
 protected:
  ContributorSearchTest() {
    fake.add_organization("TELMO-ADMIN", "O_telmo");
    fake.add_repository("TELMO-ADMIN", "api");
    fake.add_repository("TELMO-ADMIN", "web");
    fake.seed_list("/orgs/TELMO-ADMIN/members",
                   json::Array{json::Object{{"login", "john-s"}}, json::Object{{"id", 5}},
                               json::Object{{"login", "jsmith"}}, json::Object{{"login", "zz"}}});
    fake.seed_object("GET", "/users/john-s", json::Object{{"login", "john-s"}, {"name", "Johnny Silver"}});
    fake.seed_object("GET", "/users/jsmith", json::Object{{"login", "jsmith"}, {"name", "John Smith"}});
    fake.seed_object("GET", "/users/John Smith", json::Object{{"message", "Not Found"}}, 404);
    // Three commits in api; web is empty.
    fake.seed_list("/repos/TELMO-ADMIN/api/commits",
                   json::Array{json::Object{{"sha", "a"}}, json::Object{{"sha", "b"}}, json::Object{{"sha", "c"}}});
    fake.seed_object("GET", "/repos/TELMO-ADMIN/web/commits", json::Object{{"message", "Git Repository is empty."}},
                     409);
    fake.server().on("GET", "/search/issues", [this](const fakes::RecordedRequest& r) {
      const std::string q = r.query_param("q").value_or("");
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(q);
        if (fail_searches_) return fakes::Reply::json(json::Object{{"message", "Service Unavailable"}}, 503);
      }
      json::Array items;
      if (q == "repo:TELMO-ADMIN/api author:jsmith is:pr sort:updated-desc") {
        items = json::parse(R"([
          {"created_at":"2024-03-05T10:00:00Z","updated_at":"2024-03-06T00:00:00Z","pull_request":{"merged_at":"2024-03-06T00:00:00Z"}},
          {"created_at":"2024-02-01T10:00:00Z","updated_at":"2024-03-31T23:00:00Z","pull_request":{"merged_at":"2024-03-31T23:00:00Z"}},
          {"created_at":"2024-02-01T10:00:00Z","updated_at":"2024-02-02T00:00:00Z","pull_request":{"merged_at":null}},
          {"created_at":"2024-03-10T10:00:00Z","updated_at":"2024-03-10T11:00:00Z","pull_request":{"merged_at":null}}
        ])").as_array();
      } else if (q.find("is:issue") != std::string::npos && q.find("TELMO-ADMIN/api") != std::string::npos) {
        items = json::parse(R"([{"number":1},{"number":2}])").as_array();
      } else if (q == "repo:TELMO-ADMIN/web author:jsmith is:pr created:2024-03-01..2024-03-31") {
        items = json::parse(R"([{"number":9}])").as_array();
      }
      const auto total = static_cast<std::int64_t>(items.size());
      return fakes::Reply::json(json::Object{{"total_count", total}, {"incomplete_results", false}, {"items", items}});
    });
  }

  std::vector<std::string> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  void fail_searches() {
    std::lock_guard lock(mutex_);
    fail_searches_ = true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> queries_;
  bool fail_searches_ = false;
};

TEST_F(ContributorSearchTest, ADisplayNameResolvesThroughTheOrganisationAndTheActivityIsCounted) {
  const ContributionStats stats =
      search_contributors(*http, credential, "John Smith", std::nullopt, "2024-03-01", "2024-03-31");
  EXPECT_EQ(stats.username, "jsmith");
  EXPECT_EQ(stats.user_display_name, "John Smith");
  EXPECT_EQ(stats.total_commits, 3);
  // Created on the 5th; the one merged on the 31st (a bare end date counts
  // its whole day) was created before the period; the walk stops after the
  // first one updated before the period, so the last is never looked at.
  EXPECT_EQ(stats.total_prs_created, 1);
  EXPECT_EQ(stats.total_prs_merged, 2);
  EXPECT_EQ(stats.total_issues_created, 2);
  EXPECT_EQ(stats.repositories, (std::vector<std::string>{"TELMO-ADMIN/api", "TELMO-ADMIN/web"}));
  EXPECT_EQ(stats.total_repositories, 2);
  EXPECT_EQ(to_iso(stats.period_start), "2024-03-01T00:00:00");
  const auto sent = queries();
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      "repo:TELMO-ADMIN/api author:jsmith is:issue created:>=2024-03-01 created:<=2024-03-31"),
            sent.end());
  // The commit listing asked for the whole last day.
  const auto listing = fake.requests_to("/repos/TELMO-ADMIN/api/commits");
  ASSERT_FALSE(listing.empty());
  EXPECT_EQ(listing.front().query_param("until"), "2024-03-31T23:59:59Z");
  EXPECT_EQ(listing.front().query_param("author"), "jsmith");
}

TEST_F(ContributorSearchTest, ALoginIsTakenAsGitHubWritesItWithoutListingMembers) {
  fake.seed_object("GET", "/users/JSMITH", json::Object{{"login", "jsmith"}, {"name", nullptr}});
  const auto stats = search_contributors(*http, credential, "JSMITH", std::vector<std::string>{"api"}, "2024-03-01",
                                         "2024-03-31");
  EXPECT_EQ(stats.username, "jsmith");
  EXPECT_EQ(stats.repositories, (std::vector<std::string>{"TELMO-ADMIN/api"}));
  EXPECT_TRUE(fake.requests_to("/orgs/TELMO-ADMIN/members").empty());
}

TEST_F(ContributorSearchTest, FailuresAreErrorsNotAnEmptyResult) {
  // Nobody close enough: 404 with the message.
  try {
    (void)search_contributors(*http, credential, "Qq", std::nullopt, "2024-03-01", "2024-03-31");
    ADD_FAILURE() << "found someone";
  } catch (const host::NotFoundException& error) {
    EXPECT_STREQ(error.what(),
                 "Could not find GitHub user with name, username, or email: Qq. Please check the input and try again.");
  }
  // A pull-request search GitHub fails is GitHub's error, not zero pull requests.
  fail_searches();
  try {
    (void)search_contributors(*http, credential, "jsmith", std::vector<std::string>{"api"}, "2024-03-01",
                              "2024-03-31");
    ADD_FAILURE() << "answered";
  } catch (const GithubApiError& error) {
    EXPECT_EQ(error.github_status(), 503);
  }
  // A period that is no date costs no GitHub call.
  fake.server().clear_requests();
  EXPECT_THROW((void)search_contributors(*http, credential, "jsmith", std::nullopt, "", "2024-03-31"),
               host::BadRequestException);
  EXPECT_EQ(fake.server().request_count(), 0u);
}

}  // namespace
}  // namespace vesk::github::statistics
