#include "github/services/graphql/issue_filter.hpp"
#include "github/requests/collaborators.hpp"
#include "github/requests/commits.hpp"
#include "github/requests/common.hpp"
#include "github/requests/issue.hpp"
#include "github/requests/projects.hpp"
#include "github/requests/pull_requests.hpp"
#include "github/requests/releases.hpp"
#include "github/requests/repositories.hpp"
#include "github/requests/statistics.hpp"
#include "github/utils/date_bounds.hpp"
#include "json/json.hpp"
#include "record/errors.hpp"
#include "record/schema.hpp"
#include "record/typed_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vesk::github::requests {
namespace {

using TypeOf = std::function<const record::RecordType&()>;

template <class T>
TypeOf of() {
  return [] { return std::cref(T::record_type()); };
}

// A body and what validating it gives: either a JSON object whose members the
// validated record must hold with these values, or "!field: message start" for
// the first error (its location joined with "." and its message).
struct Case {
  const char* name;
  TypeOf type;
  const char* body;
  const char* expected;
};

std::string loc_text(const record::ErrorDetail& error) {
  std::string out;
  for (const auto& item : error.loc) {
    if (!out.empty()) out += ".";
    if (const auto* key = std::get_if<std::string>(&item)) {
      out += *key;
    } else {
      out += std::to_string(std::get<std::int64_t>(item));
    }
  }
  return out;
}

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const std::string expected = c.expected;
  try {
    const auto record = record::validate(c.type(), json::parse(c.body));
    ASSERT_NE(expected.front(), '!') << "accepted: " << json::dump(record.to_json());
    const json::Value wanted = json::parse(expected);
    for (const auto& member : wanted.as_object()) {
      EXPECT_EQ(record.at(member.key()), member.value()) << member.key();
    }
  } catch (const record::ValidationError& e) {
    ASSERT_EQ(expected.front(), '!') << "refused: " << json::dump(e.errors_json());
    const auto& first = e.errors().front();
    const std::string got = loc_text(first) + ": " + first.msg;
    EXPECT_EQ(got.rfind(expected.substr(1), 0), 0u) << got;
  }
}

const char* const kRepo = R"({"owner":"o","repo":"r"})";

TEST(GithubRequestRecords, MinimalBodiesTakeTheDocumentedDefaults) {
  const Case kCases[]{
      {"cursor list", of<GithubCursorListRequest>(), "{}",
       R"({"per_page":30,"cursor":null,"from_last":false,"response_fields":null,"response_filters":null})"},
      {"repository, empty texts pass", of<BasicRepositoryRequest>(), R"({"owner":"","repo":""})",
       R"({"owner":"","repo":""})"},
      {"contributors", of<GetContributorsRequest>(), kRepo, R"({"anon":null,"per_page":30,"page":1})"},
      {"collaborators", of<GetCollaboratorsRequest>(), kRepo,
       R"({"affiliation":"all","permission":null,"per_page":30,"page":1})"},
      {"commits", of<GetCommitsRequest>(), kRepo,
       R"({"sha":null,"path":null,"author":null,"committer":null,"per_page":30,"page":1,"since":null,"until":null})"},
      {"commit search", of<SearchCommitsRequest>(), "{}",
       R"({"repositories":null,"fields":null,"summarize":false,"callback_urls":null,"waiting":null})"},
      {"create issue", of<CreateIssueRequest>(), R"({"owner":"o","repo":"r","title":""})",
       R"({"body":null,"assignees":null,"milestone":null,"labels":null})"},
      {"list issues", of<GQLListIssuesRequest>(), kRepo,
       R"({"per_page":30,"cursor":null,"from_last":false,"order_by":null,"direction":null,"filter_by":null})"},
      {"issue comments", of<GetIssueCommentsRequest>(), R"({"owner":"o","repo":"r","issue_number":3})",
       R"({"force_new":false,"created_at_from":null,"updated_at_to":null,"per_page":30,"page":1,
           "order_by":"created_at","direction":"desc"})"},
      {"issue search", of<SearchIssuesRequest>(), "{}",
       R"({"repositories":null,"state":"all","creator":null,"fields":null,"summarize":false,"sort":"updated",
           "direction":"desc","labels":null,"milestone":null,"since":null,"until":null,"waiting":null})"},
      {"github search with null sort", of<GithubSearchIssuePrRequest>(), R"({"query":"bug","sort":null})",
       R"({"sort":null,"order":"desc","page":1,"per_page":30})"},
      {"pull request search", of<SearchPullRequestsRequest>(), "{}",
       R"({"state":"all","sort":"created","direction":"asc","summarize":false,"merged":null,"fields":null})"},
      {"pull request listing", of<GQLListPullRequestsRequest>(), kRepo,
       R"({"per_page":30,"order_by":null,"direction":null,"states":null,"cursor":null,"from_last":null})"},
      {"releases", of<GetReleasesRequest>(), kRepo, R"({"per_page":30,"page":1})"},
      {"project items", of<GithubListProjectCardsRequest>(), R"({"organization":"acme","number":0})",
       R"({"per_page":30,"page":1,"force_new":false,"summarize":false,"status":null,"type":null,
           "created_at_from":null,"callback_urls":null,"waiting":null})"},
      {"projects", of<GithubListProjectsRequest>(), R"({"organization":"acme"})",
       R"({"query":null,"force_new":false,"order_by":null,"direction":null,"per_page":30,"page":1})"},
      {"get item", of<GithubGetProjectItemRequest>(), R"({"organization":"a","project_number":0,"item_id":1})",
       R"({"force_new":false})"},
      {"project fields", of<GithubListProjectFieldsRequest>(), R"({"organization":"a","project_number":1})",
       R"({"per_page":30,"before":null,"after":null,"force_new":false})"},
      {"statistics", of<StatisticsRequest>(), "{}",
       R"({"organization":null,"username":null,"since":null,"until":null,
           "statistics":["commit","issue","pull_request","pull_request_review"],
           "exclude_breakdown":false,"exclude_detailed_breakdown":true})"},
  };
  for (const auto& c : kCases) check(c);
}

TEST(GithubRequestRecords, BoundsAndRequiredFields) {
  const Case kCases[]{
      {"per_page 1", of<GithubCursorListRequest>(), R"({"per_page":1})", R"({"per_page":1})"},
      {"per_page 100", of<GetReleasesRequest>(), R"({"owner":"o","repo":"r","per_page":100})", R"({"per_page":100})"},
      {"per_page null stays null", of<GetCommitsRequest>(), R"({"owner":"o","repo":"r","per_page":null,"page":null})",
       R"({"per_page":null,"page":null})"},
      {"per_page 0", of<GithubCursorListRequest>(), R"({"per_page":0})",
       "!per_page: Input should be greater than or equal to 1"},
      {"per_page 101", of<GetContributorsRequest>(), R"({"owner":"o","repo":"r","per_page":101})",
       "!per_page: Input should be less than or equal to 100"},
      {"page 0", of<GetReleasesRequest>(), R"({"owner":"o","repo":"r","page":0})",
       "!page: Input should be greater than or equal to 1"},
      {"page 250", of<GetReleasesRequest>(), R"({"owner":"o","repo":"r","page":250})", R"({"page":250})"},
      {"collaborator page has no lower bound", of<GetCollaboratorsRequest>(),
       R"({"owner":"o","repo":"r","page":-2})", R"({"page":-2})"},
      {"project page 0", of<GithubListProjectCardsRequest>(), R"({"organization":"a","number":-4,"page":0})",
       "!page: Input should be greater than or equal to 1"},
      {"no owner", of<GetReleasesRequest>(), R"({"repo":"r"})", "!owner: Field required"},
      {"no repo", of<BasicRepositoryRequest>(), R"({"owner":"o"})", "!repo: Field required"},
      {"contributor search needs until", of<SearchContributorsRequest>(), R"({"name":"ada","since":"x"})",
       "!until: Field required"},
      {"contributor search takes any date text", of<SearchContributorsRequest>(),
       R"({"name":"ada","since":"last week","until":"now"})", R"({"repositories":null,"since":"last week"})"},
      {"github search needs a sort member", of<GithubSearchIssuePrRequest>(), R"({"query":"bug"})",
       "!sort: Field required"},
      {"no pull number", of<GetPullRequestRequest>(), kRepo, "!pull_number: Field required"},
      {"pull number 0", of<GetPullRequestRequest>(), R"({"owner":"o","repo":"r","pull_number":0})",
       R"({"pull_number":0})"},
      {"comment without body", of<AddIssueCommentRequest>(), R"({"owner":"o","repo":"r","issue_number":1})",
       "!body: Field required"},
      {"field listing needs a positive project", of<GithubListProjectFieldsRequest>(),
       R"({"organization":"a","project_number":0})", "!project_number: Input should be greater than 0"},
      {"update needs one field", of<GithubUpdateProjectItemRequest>(),
       R"({"organization":"a","project_number":0,"item_id":1,"fields":[]})", "!fields: List should have at least 1 item"},
      {"field update needs a value member", of<GithubUpdateProjectItemRequest>(),
       R"({"organization":"a","project_number":1,"item_id":1,"fields":[{"id":5}]})", "!fields.0.value: Field required"},
      {"field update values", of<GithubUpdateProjectItemRequest>(),
       R"({"organization":"a","project_number":1,"item_id":1,"fields":[{"id":5,"value":null},{"id":6,"value":"x"},
          {"id":7,"value":3},{"id":8,"value":2.5,"response_fields":["a"]}]})",
       R"({"item_id":1})"},
      {"add item needs every field", of<GithubAddProjectItemRequest>(),
       R"({"organization":"a","project_number":1,"repository":"r","content_type":"Issue"})",
       "!content_number: Field required"},
      {"username as text", of<StatisticsRequest>(), R"({"username":"alice"})", R"({"username":"alice"})"},
      {"username as list", of<StatisticsRequest>(), R"({"username":["alice","bob"]})",
       R"({"username":["alice","bob"]})"},
      {"username as number", of<StatisticsRequest>(), R"({"username":5})", "!username"},
  };
  for (const auto& c : kCases) check(c);
}

// The name is matched against logins and display names at a cost of its
// length times theirs: it is bounded in characters (not bytes).
TEST(GithubRequestRecords, AContributorNameIsBoundedInCharacters) {
  const auto body = [](const std::string& name) {
    return json::dump(json::Object{{"name", name}, {"since", "x"}, {"until", "y"}});
  };
  std::string accented;
  for (std::size_t i = 0; i < kMaxContributorNameLength; ++i) accented += "\xc3\xa9";
  const std::string at_bound(kMaxContributorNameLength, 'a');
  for (const std::string& name : {at_bound, accented}) {
    const auto record = record::validate(SearchContributorsRequest::record_type(), json::parse(body(name)));
    EXPECT_EQ(record.at("name").as_string(), name);
  }
  const std::string past_bound = body(at_bound + "a");
  const std::string refusal = "!name: String should have at most 256 characters";
  check(Case{"one past the bound", of<SearchContributorsRequest>(), past_bound.c_str(), refusal.c_str()});
}

TEST(GithubRequestRecords, EnumerationsTakeTheirExactTexts) {
  const Case kCases[]{
      {"comment order lower case", of<GetIssueCommentsRequest>(),
       R"({"owner":"o","repo":"r","issue_number":1,"order_by":"updated_at"})", R"({"order_by":"updated_at"})"},
      {"comment order upper case", of<GetIssueCommentsRequest>(),
       R"({"owner":"o","repo":"r","issue_number":1,"order_by":"UPDATED_AT"})", "!order_by"},
      {"issue list order upper case", of<GQLListIssuesRequest>(), R"({"owner":"o","repo":"r","order_by":"UPDATED_AT"})",
       R"({"order_by":"UPDATED_AT"})"},
      {"issue list order lower case", of<GQLListIssuesRequest>(), R"({"owner":"o","repo":"r","order_by":"updated_at"})",
       "!order_by"},
      {"issue filter states", of<GQLListIssuesRequest>(),
       R"({"owner":"o","repo":"r","filter_by":{"states":["OPEN"],"created_by":"ada"}})",
       R"({"filter_by":{"assignee":null,"created_by":"ada","mentioned":null,"labels":null,"milestone":null,
           "milestone_number":null,"since":null,"states":["OPEN"]}})"},
      {"issue filter bad state", of<GQLListIssuesRequest>(), R"({"owner":"o","repo":"r","filter_by":{"states":["open"]}})",
       "!filter_by.states.0"},
      {"search state ALL", of<SearchIssuesRequest>(), R"({"state":"ALL"})", "!state"},
      {"search sort UPDATED", of<SearchIssuesRequest>(), R"({"sort":"UPDATED"})", "!sort"},
      {"search fields empty", of<SearchIssuesRequest>(), R"({"fields":[]})", R"({"fields":[]})"},
      {"github search sort", of<GithubSearchIssuePrRequest>(), R"({"query":"q","sort":"reactions-+1"})",
       R"({"sort":"reactions-+1"})"},
      {"github search best-match", of<GithubSearchIssuePrRequest>(), R"({"query":"q","sort":"best-match"})", "!sort"},
      {"github search Comments", of<GithubSearchIssuePrRequest>(), R"({"query":"q","sort":"Comments"})", "!sort"},
      {"github search order DESC", of<GithubSearchIssuePrRequest>(), R"({"query":"q","sort":null,"order":"DESC"})",
       "!order"},
      {"github search order null", of<GithubSearchIssuePrRequest>(), R"({"query":"q","sort":null,"order":null})",
       R"({"order":null})"},
      {"pr search direction desc", of<SearchPullRequestsRequest>(), R"({"direction":"desc"})", R"({"direction":"desc"})"},
      {"pr listing direction desc", of<GQLListPullRequestsRequest>(), R"({"owner":"o","repo":"r","direction":"desc"})",
       "!direction"},
      {"pr listing direction DESC", of<GQLListPullRequestsRequest>(), R"({"owner":"o","repo":"r","direction":"DESC"})",
       R"({"direction":"DESC"})"},
      {"pr fields", of<SearchPullRequestsRequest>(), R"({"fields":["number","merged_at"]})",
       R"({"fields":["number","merged_at"]})"},
      {"pr fields comments", of<SearchPullRequestsRequest>(), R"({"fields":["comments"]})", "!fields.0"},
      {"pr sort long-running", of<SearchPullRequestsRequest>(), R"({"sort":"long-running"})",
       R"({"sort":"long-running"})"},
      {"commit fields", of<SearchCommitsRequest>(), R"({"fields":["sha","author_email"]})",
       R"({"fields":["sha","author_email"]})"},
      {"commit field url", of<SearchCommitsRequest>(), R"({"fields":["url"]})", "!fields.0"},
      {"content type PullRequest", of<GithubAddProjectItemRequest>(),
       R"({"organization":"a","project_number":0,"repository":"r","content_type":"PullRequest","content_number":2})",
       R"({"content_type":"PullRequest"})"},
      {"content type PULL_REQUEST", of<GithubAddProjectItemRequest>(),
       R"({"organization":"a","project_number":0,"repository":"r","content_type":"PULL_REQUEST","content_number":2})",
       "!content_type"},
      {"content type issue", of<GithubAddProjectItemRequest>(),
       R"({"organization":"a","project_number":0,"repository":"r","content_type":"issue","content_number":2})",
       "!content_type"},
      {"project order title asc", of<GithubListProjectsRequest>(),
       R"({"organization":"a","order_by":"title","direction":"asc"})", R"({"order_by":"title","direction":"asc"})"},
      {"project order TITLE", of<GithubListProjectsRequest>(), R"({"organization":"a","order_by":"TITLE"})",
       "!order_by"},
      {"project direction ascending", of<GithubListProjectsRequest>(), R"({"organization":"a","direction":"ascending"})",
       "!direction"},
      {"collaborator permission", of<GetCollaboratorsRequest>(), R"({"owner":"o","repo":"r","permission":"admin"})",
       R"({"permission":"admin"})"},
      {"collaborator affiliation", of<GetCollaboratorsRequest>(), R"({"owner":"o","repo":"r","affiliation":"ALL"})",
       "!affiliation"},
      {"statistics commit only", of<StatisticsRequest>(), R"({"statistics":["commit"]})", R"({"statistics":["commit"]})"},
      {"statistics empty", of<StatisticsRequest>(), R"({"statistics":[]})", R"({"statistics":[]})"},
      {"statistics commits", of<StatisticsRequest>(), R"({"statistics":["commits"]})", "!statistics.0"},
  };
  for (const auto& c : kCases) check(c);
}

TEST(GithubRequestRecords, DateFieldsAreCheckedAndKeptAsSent) {
  const Case kCases[]{
      {"bare date stays text", of<SearchCommitsRequest>(), R"({"since":"2024-05-01"})", R"({"since":"2024-05-01"})"},
      {"date-time with Z", of<GetCommitsRequest>(), R"({"owner":"o","repo":"r","since":"2024-05-01T10:00:00Z"})",
       R"({"since":"2024-05-01T10:00:00Z"})"},
      {"offset and fraction", of<GetCommitsRequest>(),
       R"({"owner":"o","repo":"r","until":"2025-02-02 00:00:00.5+07:00"})", R"({"until":"2025-02-02 00:00:00.5+07:00"})"},
      {"slashes", of<SearchCommitsRequest>(), R"({"since":"05/01/2024"})",
       "!: Value error, Invalid date format for since: Date must be in ISO 8601 format"},
      {"month 13", of<GetCommitsRequest>(), R"({"owner":"o","repo":"r","until":"2025-13-02"})",
       "!: Value error, Invalid date format for until: Date must be in ISO 8601 format"},
      {"both bad: since reported", of<SearchCommitsRequest>(), R"({"since":"x","until":"y"})",
       "!: Value error, Invalid date format for since:"},
      {"since null, until bad", of<SearchCommitsRequest>(), R"({"since":null,"until":"y"})",
       "!: Value error, Invalid date format for until:"},
      {"no such day", of<GetIssueCommentsRequest>(),
       R"({"owner":"o","repo":"r","issue_number":1,"created_at_from":"2024-02-30T10:00:00Z"})",
       "!: Value error, Invalid date format for created_at_from: Date must be in ISO 8601 format"},
      {"empty bound passes", of<GetIssueCommentsRequest>(),
       R"({"owner":"o","repo":"r","issue_number":1,"created_at_to":"","updated_at_to":"2024-01-31"})",
       R"({"created_at_to":"","updated_at_to":"2024-01-31"})"},
      {"first bad comment bound", of<GetIssueCommentsRequest>(),
       R"({"owner":"o","repo":"r","issue_number":1,"created_at_from":"x","updated_at_to":"y"})",
       "!: Value error, Invalid date format for created_at_from:"},
      {"project bounds in order", of<GithubListProjectCardsRequest>(),
       R"({"organization":"a","number":1,"created_at_to":"31/01/2024","updated_at_from":"nope"})",
       "!: Value error, Invalid date format for created_at_to: Date must be in ISO 8601 format"},
      {"field bounds come first", of<GetCommitsRequest>(), R"({"owner":"o","repo":"r","per_page":0,"since":"x"})",
       "!per_page"},
      {"search day", of<SearchIssuesRequest>(), R"({"since":"2024-01-15","until":"2024-01-01"})",
       R"({"since":"2024-01-15","until":"2024-01-01"})"},
      {"search day without zeros", of<SearchPullRequestsRequest>(), R"({"since":"2024-5-1","until":"2024-02-29"})",
       R"({"since":"2024-5-1"})"},
      {"search day empty", of<SearchIssuesRequest>(), R"({"since":""})", R"({"since":""})"},
      {"search day slashes", of<SearchIssuesRequest>(), R"({"since":"2024/01/15"})",
       "!: Value error, Invalid date format for since: time data does not match format '%Y-%m-%d'"},
      {"search day with time", of<SearchIssuesRequest>(), R"({"until":"2024-01-15T00:00:00Z"})",
       "!: Value error, Invalid date format for until: "},
      {"search no such day", of<SearchPullRequestsRequest>(), R"({"since":"2024-02-30"})",
       "!: Value error, Invalid date format for since: day is out of range for month"},
      {"search two-digit year", of<SearchPullRequestsRequest>(), R"({"since":"24-05-01"})",
       "!: Value error, Invalid date format for since: "},
      {"search month 13", of<SearchPullRequestsRequest>(), R"({"since":"2024-13-01"})",
       "!: Value error, Invalid date format for since: "},
      {"search both bad", of<SearchPullRequestsRequest>(), R"({"since":"a","until":"b"})",
       "!: Value error, Invalid date format for since: "},
  };
  for (const auto& c : kCases) check(c);
}

TEST(GithubRequestRecords, TypedRecordsHoldTheValidatedValues) {
  const auto comments = record::from_json<GetIssueCommentsRequest>(
      json::parse(R"({"owner":"o","repo":"r","issue_number":9,"direction":"asc","created_at_to":"2024-01-31"})"));
  EXPECT_EQ(comments.issue_number, 9);
  EXPECT_EQ(comments.direction, Direction::ASC);
  EXPECT_EQ(comments.order_by, IssueCommentOrderField::CREATED_AT);
  EXPECT_EQ(comments.created_at_to, "2024-01-31");

  const auto stats = record::from_json<StatisticsRequest>(json::parse(R"({"username":["alice","bob"]})"));
  ASSERT_TRUE(stats.username);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(*stats.username));
  EXPECT_EQ(std::get<std::vector<std::string>>(*stats.username).size(), 2u);
  EXPECT_EQ(stats.statistics->size(), 4u);

  const auto update = record::from_json<GithubUpdateProjectItemRequest>(json::parse(
      R"({"organization":"a","project_number":1,"item_id":2,"fields":[{"id":5,"value":null},{"id":6,"value":1.5}]})"));
  ASSERT_EQ(update.fields.size(), 2u);
  EXPECT_TRUE(update.fields[0].value.is_null());
  EXPECT_EQ(update.fields[1].value, json::Value(1.5));

  const auto list = record::from_json<GQLListIssuesRequest>(
      json::parse(R"({"owner":"o","repo":"r","filter_by":{"created_by":"ada","milestone_number":"3","states":["CLOSED"]}})"));
  ASSERT_TRUE(list.filter_by);
  EXPECT_EQ(json::Value(list.filter_by->to_dict()),
            json::parse(R"({"createdBy":"ada","milestoneNumber":"3","states":["CLOSED"]})"));
}

TEST(GithubRequestRecords, SchemaCarriesTheDocumentation) {
  const auto property = [](const json::Value& schema, const char* name) {
    return schema.at("properties").at(name);
  };
  const auto issues = record::json_schema(GQLListIssuesRequest::record_type());
  std::vector<std::string> order;
  for (const auto& p : issues.at("properties").as_object()) order.emplace_back(p.key());
  EXPECT_EQ(order, (std::vector<std::string>{"response_fields", "response_filters", "owner", "repo", "per_page",
                                              "cursor", "from_last", "order_by", "direction", "filter_by"}));
  EXPECT_EQ(property(issues, "per_page").at("description"), "The number of results per page (max 100).");

  const auto projects = record::json_schema(GithubListProjectsRequest::record_type());
  EXPECT_EQ(property(projects, "order_by").at("description"),
            "Sorts the results by the given field. Available fields: created_at, number, title, updated_at.\n"
            "        If not provided, default to \"number\".");
  const auto search = record::json_schema(SearchIssuesRequest::record_type());
  const std::string repositories(property(search, "repositories").at("description").as_string());
  EXPECT_NE(repositories.find("default organization ({DEFAULT_OWNER}). If None"), std::string::npos);
  EXPECT_EQ(record::json_schema(GetIssueCommentsRequest::record_type()).at("description"),
            "Request model for getting an issue.");
  EXPECT_EQ(record::json_schema(GetCollaboratorsRequest::record_type()).at("description"),
            "Request model for getting repository collaborators.\n\n"
            "This model is based on the GitHub REST API for listing repository collaborators.");
  EXPECT_EQ(property(record::json_schema(GithubListProjectCardsRequest::record_type()), "per_page").at("description"),
            "The number of items to return per page (max 100).");
}

TEST(GithubDateBounds, RangeEndsAndSearchDays) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const auto day = sys_days{std::chrono::year{2024} / 3 / 31};
  EXPECT_EQ(range_bound("2024-03-31", RangeEnd::kFrom), Micros{day});
  EXPECT_EQ(range_bound("2024-03-31", RangeEnd::kTo), Micros{day} + 24h - 1us);
  EXPECT_EQ(range_bound("2024-03-31T10:00:00Z", RangeEnd::kTo), Micros{day} + 10h);
  EXPECT_EQ(range_bound("2024-03-31T10:00:00+02:00", RangeEnd::kFrom), Micros{day} + 8h);
  EXPECT_FALSE(range_bound("", RangeEnd::kTo));
  EXPECT_THROW((void)range_bound("31/03/2024", RangeEnd::kTo), std::invalid_argument);

  EXPECT_EQ(parse_github_date("2024-3-31"), day);
  for (const char* bad : {"2024-03-31T00:00:00", "2024-02-30", "24-03-31", " 2024-03-31", "2024-03-31x", "2024-003-01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)parse_github_date(bad), std::invalid_argument);
  }
}

// Every callback URL costs a POST with retries, so a search names a bounded number.
TEST(GithubRequestRecords, SearchesNameABoundedNumberOfCallbackUrls) {
  auto urls = [](int count) {
    json::Array list;
    for (int i = 0; i < count; ++i) list.emplace_back("https://hooks.example/" + std::to_string(i));
    return "{\"callback_urls\":" + json::dump(list) + "}";
  };
  const std::string ten = urls(10);
  const std::string eleven = urls(11);
  const Case kCases[]{
      {"issue search, ten", of<SearchIssuesRequest>(), ten.c_str(), "{}"},
      {"issue search, eleven", of<SearchIssuesRequest>(), eleven.c_str(), "!callback_urls: List should have at most 10"},
      {"pull request search, eleven", of<SearchPullRequestsRequest>(), eleven.c_str(), "!callback_urls"},
      {"commit search, eleven", of<SearchCommitsRequest>(), eleven.c_str(), "!callback_urls"},
  };
  for (const auto& c : kCases) check(c);
}

}  // namespace
}  // namespace vesk::github::requests
