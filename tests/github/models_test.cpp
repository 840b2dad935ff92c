#include "github/responses/project.hpp"
#include "github/services/graphql/fragments/issue.hpp"
#include "github/services/graphql/fragments/issue_project_details.hpp"
#include "github/services/graphql/fragments/pull_request.hpp"
#include "github/services/graphql/project.hpp"
#include "github/services/graphql/project_details.hpp"
#include "host/logging.hpp"
#include "record/errors.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <cctype>
#include <set>

namespace vesk::github {
namespace {

json::Value j(const char* text) { return json::parse(text); }

// The words that follow each `marker` in `text` (a fragment's name after
// "fragment ", a spread's after "..."; inline fragments "... on" are not
// spreads and yield nothing).
std::set<std::string> names_after(std::string_view text, std::string_view marker) {
  std::set<std::string> out;
  for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    std::size_t end = at + marker.size();
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
    if (end > at + marker.size()) out.emplace(text.substr(at + marker.size(), end - at - marker.size()));
  }
  return out;
}

TEST(Fragments, NamesAndSpreadsAreThoseOfTheWireFormat) {
  struct Case {
    std::string_view text;
    const char* defines;
    std::set<std::string> spreads;
  };
  const Case kCases[]{
      {LABEL_FRAGMENT, "LabelFragment", {}},
      {MILESTONE_FRAGMENT, "MilestoneFragment", {}},
      {REPOSITORY_FRAGMENT, "RepositoryFragment", {}},
      {PROJECT_FRAGMENT, "ProjectFragment", {}},
      {CONTENTLESS_PROJECT_ITEM_FRAGMENT, "ProjectItemFragment", {}},
      {PROJECT_ITEM_FRAGMENT, "ProjectItemFragment", {}},
      {ISSUE_SIMPLE_FRAGMENT, "IssueSimpleFragment", {"ProjectItemFragment", "ProjectFragment"}},
      {PULL_REQUEST_SIMPLE_FRAGMENT, "PullRequestSimpleFragment", {"LabelFragment", "ProjectFragment"}},
      {ISSUE_PROJECT_DETAILS_FRAGMENT, "IssueProjectDetails", {"ProjectItemFragment", "ProjectFragment"}},
      {ISSUE_FRAGMENT, "Issue",
       {"LabelFragment", "PullRequestSimpleFragment", "MilestoneFragment", "ProjectItemFragment", "ProjectFragment",
        "RepositoryFragment"}},
      {PULL_REQUEST_FRAGMENT, "PullRequestFragment",
       {"LabelFragment", "IssueSimpleFragment", "ProjectItemFragment", "ProjectFragment", "RepositoryFragment"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.defines);
    EXPECT_EQ(names_after(c.text, "fragment "), std::set<std::string>{c.defines});
    EXPECT_EQ(names_after(c.text, "..."), c.spreads);
    EXPECT_EQ(c.text.front(), '\n');
    EXPECT_EQ(c.text.back(), '\n');
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), '{'), std::count(c.text.begin(), c.text.end(), '}'));
  }
  EXPECT_EQ(PROJECT_ITEM_FRAGMENT.find("content {") != std::string_view::npos, true);
  EXPECT_EQ(CONTENTLESS_PROJECT_ITEM_FRAGMENT.find("content"), std::string_view::npos);
}

const char* kItemNode = R"({"id":"PVTI_1","type":"ISSUE","createdAt":"2024-11-04T10:00:00Z","updatedAt":"2024-11-05T10:00:00Z",
  "fieldValues":{"nodes":[
    {"name":"Todo","optionId":"opt1","field":{"name":"Status"}},
    {"text":"Fix it","field":{"name":"Title"}},
    {},
    {"text":"x","field":{}},
    {"date":"2024-11-04","field":{"name":"Due"}},
    {"date":null,"field":{"name":"Start"}},
    {"number":3,"field":{"name":"Estimate"}},
    {"optionId":"o","text":"t","name":"Both","field":{"name":"Mixed"}}]},
  "content":{"title":"Crash","body":"b","number":7,"issueState":"OPEN","url":"u",
             "labels":{"nodes":[{"name":"bug"}]},"assignees":{"nodes":[{"login":"ada"}]},
             "milestone":{"title":"v1"},"repository":{"name":"api"}}})";

TEST(ProjectModels, ItemFieldValuesKeepTheirKindsAndOrder) {
  EXPECT_FALSE(GQLProjectItemBasic::from_dict(nullptr));
  EXPECT_FALSE(GQLProjectItemBasic::from_dict(json::Object{}));
  const auto item = *GQLProjectItemBasic::from_dict(j(kItemNode));
  ASSERT_EQ(item.field_values.size(), 6u);
  const auto& select = std::get<GQLProjectItemFieldSingleSelectValue>(item.field_values[0]);
  EXPECT_EQ(select.value, "Todo");
  EXPECT_EQ(select.option_id, "opt1");
  EXPECT_EQ(std::get<GQLProjectItemFieldTextValue>(item.field_values[1]).value, "Fix it");
  EXPECT_EQ(to_iso(*std::get<GQLProjectItemFieldDateValue>(item.field_values[2]).value), "2024-11-04T00:00:00");
  EXPECT_FALSE(std::get<GQLProjectItemFieldDateValue>(item.field_values[3]).value);
  EXPECT_EQ(std::get<GQLProjectItemFieldNumberValue>(item.field_values[4]).value, 3.0);
  EXPECT_TRUE(std::holds_alternative<GQLProjectItemFieldSingleSelectValue>(item.field_values[5]));
  EXPECT_EQ(to_iso(item.created_at), "2024-11-04T10:00:00+00:00");

  // The plain form reads back into the same kinds.
  const json::Value plain = record::to_json(item);
  EXPECT_EQ(plain.at("field_values").at(0).at("field_type"), "single_select");
  EXPECT_EQ(plain.at("field_values").at(2).at("value"), "2024-11-04T00:00:00");
  const auto again = record::from_json<GQLProjectItemBasic>(plain);
  EXPECT_EQ(record::to_json(again), plain);
  EXPECT_TRUE(std::holds_alternative<GQLProjectItemFieldDateValue>(again.field_values[2]));

  EXPECT_THROW((void)GQLProjectItemBasic::from_dict(j(R"({"id":"x","type":"ISSUE","createdAt":null,"updatedAt":"2024-01-01"})")),
               record::ValidationError);
  EXPECT_THROW((void)GQLProjectItemBasic::from_dict(j(R"({"id":"x","type":"ISSUE","createdAt":"2024-01-01",
    "updatedAt":"2024-01-01","fieldValues":{"nodes":[{"date":"next week","field":{"name":"Due"}}]}})")),
               record::ValidationError);
  EXPECT_THROW((void)GQLProjectItemBasic::from_dict(j(R"({"id":"x","type":"ISSUE","createdAt":"2024-01-01",
    "updatedAt":"2024-01-01","fieldValues":{"nodes":[{"name":"A","optionId":null,"field":{"name":"S"}}]}})")),
               record::ValidationError);
}

TEST(ProjectModels, ProjectDetailsOnlyForNodesOnABoard) {
  struct Case {
    const char* name;
    const char* node;
    std::size_t items, projects;  // both 0: no details
  };
  constexpr Case kCases[]{
      {"no connections", R"({"number":1})", 0, 0},
      {"empty connections", R"({"projectItems":{"nodes":[]},"projectsV2":{"nodes":[null,{}]}})", 0, 0},
      {"a project only", R"({"projectItems":{"nodes":[]},"projectsV2":{"nodes":[null,{"id":"P","number":1,"title":"T","url":"u"}]}})", 0, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto details = GQLProjectDetails::from_dict(j(c.node));
    ASSERT_EQ(details.has_value(), c.items + c.projects > 0);
    if (details) {
      EXPECT_EQ(details->project_items.size(), c.items);
      EXPECT_EQ(details->projects.size(), c.projects);
    }
  }
  EXPECT_THROW((void)GQLProjectDetails::from_dict(j(R"({"projectsV2":{"nodes":[{"id":"P","number":1,"title":"T"}]}})")),
               record::ValidationError);
  const auto model = *GQLIssueProjectDetails::from_dict(j(R"({"number":4})"));
  EXPECT_EQ(model.number, 4);
  EXPECT_FALSE(model.project_details);
  EXPECT_THROW((void)GQLIssueProjectDetails::from_dict(j(R"({"projectsV2":{"nodes":[]}})")), record::ValidationError);
}

const char* kPullRequestNode = R"({"assignees":{"nodes":[null,{"login":""},{"login":"ada"}]},"author":{"login":"bob"},
  "body":"","bodyHTML":"<p></p>","bodyText":"","closed":false,"closedAt":null,"createdAt":"2024-05-01T10:20:30Z",
  "updatedAt":"2024-05-01T12:00:00+02:00","mergedAt":null,"number":12,"title":"Fix","url":"u","state":"OPEN",
  "labels":{"nodes":[null]},"projectsV2":{"nodes":[]},
  "closingIssuesReferences":{"nodes":[null]},"repository":{"name":"api","owner":{"login":"octo"}},"comments":{"totalCount":0}})";

TEST(IssueAndPullRequestModels, PullRequestsInSummaryAndWhole) {
  const auto simple = *GQLPullRequestSimple::from_dict(j(kPullRequestNode));
  EXPECT_EQ(simple.assignees, std::vector<std::string>{"ada"});
  EXPECT_EQ(simple.author, "bob");
  EXPECT_FALSE(simple.labels);
  EXPECT_FALSE(simple.draft);
  EXPECT_FALSE(simple.project_details);
  EXPECT_EQ(to_iso(simple.updated_at), "2024-05-01T12:00:00+02:00");

  const auto full = *GQLPullRequest::from_dict(j(kPullRequestNode));
  EXPECT_EQ(record::to_json(static_cast<const GQLPullRequestSimple&>(full)), record::to_json(simple));
  EXPECT_TRUE(full.closing_issues_references.empty());
  EXPECT_EQ(full.repository->owner, "octo");
  EXPECT_EQ(full.comments, 0);
  const auto fields = record::to_json(full).as_object();
  EXPECT_EQ(fields.size(), 20u);

  EXPECT_THROW((void)GQLPullRequest::from_dict(j(R"({"number":1,"title":"t"})")), record::ValidationError);
  json::Value no_comments = j(kPullRequestNode);
  no_comments.as_object().erase("comments");
  EXPECT_THROW((void)GQLPullRequest::from_dict(no_comments), record::ValidationError);
  EXPECT_FALSE(GQLPullRequest::from_dict(json::Object{}));
}

const char* kIssueNode = R"({"id":"I_1","number":42,"url":"u","assignees":{"nodes":[]},"body":"b","state":"OPEN",
  "closedAt":null,"parent":{"number":1,"url":"pu"},"author":null,"createdAt":"2024-05-01T10:20:30Z",
  "updatedAt":"2024-05-01T10:20:30Z","title":"Crash","comments":{"totalCount":2},
  "labels":{"nodes":[{"id":"L","name":"bug","color":"f00","description":null}]},
  "closedByPullRequestsReferences":{"nodes":[]},
  "milestone":{"id":"M","number":1,"title":"v1","description":null,"closed":false,"state":"OPEN","createdAt":"2024-05-01T10:20:30Z","dueOn":""},
  "projectItems":{"nodes":[]},"projectsV2":{"nodes":[{"id":"P","number":3,"title":"Board","url":"pu"}]},
  "repository":null})";

TEST(IssueAndPullRequestModels, IssuesWhole) {
  const auto issue = *GQLIssue::from_dict(j(kIssueNode));
  EXPECT_EQ(issue.assignees, std::vector<std::string>{});
  EXPECT_EQ(issue.parent_number, 1);
  EXPECT_FALSE(issue.author);
  EXPECT_EQ(issue.labels->at(0).is_default, false);
  EXPECT_FALSE(issue.labels->at(0).description);
  EXPECT_FALSE(issue.closed_by);
  ASSERT_TRUE(issue.milestone);
  EXPECT_FALSE(issue.milestone->description) << "a milestone without description does not fail the issue";
  EXPECT_FALSE(issue.milestone->due_on);
  EXPECT_EQ(issue.project_details->projects.at(0).number, 3);
  EXPECT_FALSE(issue.repository);
  EXPECT_EQ(issue.comments, 2);

  const auto simple = *GQLIssueSimple::from_dict(j(R"({"id":"I","title":"t","parent":null})"));
  EXPECT_FALSE(simple.parent_number);
  EXPECT_FALSE(simple.project_details);

  struct Bad {
    const char* name;
    const char* patch;
  };
  constexpr Bad kBad[]{
      {"assignee without login", R"({"assignees":{"nodes":[{}]}})"},
      {"unreadable date", R"({"createdAt":"yesterday"})"},
      {"repository without owner", R"({"repository":{"name":"api","owner":null}})"},
      {"label without color", R"({"labels":{"nodes":[{"id":"L","name":"bug"}]}})"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    json::Value node = j(kIssueNode);
    const json::Value patch = j(c.patch);
    for (const auto& item : patch.as_object()) node.as_object()[item.key()] = item.value();
    EXPECT_THROW((void)GQLIssue::from_dict(node), record::ValidationError);
  }
}

TEST(ProjectItems, TitleAndStatusAreLiftedAndTheDictionaryFormRoundTrips) {
  const auto item = ProjectItem::from_github(j(kItemNode));
  EXPECT_EQ(item.title, "Fix it");
  EXPECT_EQ(item.status, "Todo");
  EXPECT_EQ(item.created_at, "2024-11-04T10:00:00Z");
  EXPECT_EQ(item.content.state, "OPEN");
  EXPECT_EQ(item.content.labels, std::vector<std::string>{"bug"});
  EXPECT_EQ(item.content.repository, "api");
  EXPECT_EQ(item.field_values.size(), 6u);

  const json::Object dumped = item.model_dump();
  EXPECT_EQ(dumped.at("field_values").at(2).at("value"), "2024-11-04T00:00:00");
  EXPECT_EQ(dumped.at("field_values").at(0).at("option_id"), "opt1");
  EXPECT_EQ(ProjectItem::from_dict(dumped).model_dump(), dumped);

  const auto draft = ProjectItem::from_github(j(R"({"id":"x","type":"DRAFT_ISSUE","content":{"title":"Idea","body":null,
    "assignees":{"nodes":[]}}})"));
  EXPECT_FALSE(draft.content.state);
  EXPECT_TRUE(draft.content.labels.empty());
  EXPECT_EQ(ProjectItem::from_github(j(R"({"id":"x","type":"ISSUE","content":null})")).content.title, "");
  EXPECT_TRUE(ProjectItem::from_github(j(R"({"id":"x","type":"ISSUE","content":{"labels":{"nodes":null}}})"))
                  .content.labels.empty());
  // A connection whose nodes are not a list is GitHub's answer refused, not a failure of ours.
  EXPECT_THROW((void)ProjectItem::from_github(j(R"({"id":"x","type":"ISSUE","content":{"assignees":{"nodes":"a"}}})")),
               record::ValidationError);
}

TEST(ProjectItems, UnreadableCachedEntriesAreLoggedAndSkipped) {
  host::LogCapture log;
  const auto item = ProjectItem::from_dict(j(R"({"id":"x","type":"ISSUE","title":"","status":"","content":{"title":"t",
    "labels":[],"assignees":[]},"created_at":"c","updated_at":"u","field_values":[
      {"name":"Sprint","field_type":"iteration","value":"1"},
      {"name":"Other","value":"1"},
      {"name":"Size","field_type":"number","value":"3.5"},
      {"name":"Estimate","field_type":"number","value":"abc"},
      {"name":"Points","field_type":"number","value":null}]})"));
  ASSERT_EQ(item.field_values.size(), 2u);
  EXPECT_EQ(std::get<GQLProjectItemFieldNumberValue>(item.field_values[0]).value, 3.5);
  EXPECT_FALSE(std::get<GQLProjectItemFieldNumberValue>(item.field_values[1]).value);
  EXPECT_TRUE(log.contains("Unsupported field type: iteration for field: Sprint"));
  EXPECT_TRUE(log.contains("Unsupported field type: None for field: Other"));
  EXPECT_TRUE(log.contains("Failed to convert number value for field: Estimate. Value: abc"));
}

json::Array projects(int count) {
  json::Array out;
  for (int i = 1; i <= count; ++i) {
    out.push_back(json::Object{{"number", i}, {"title", "P" + std::to_string(i)}, {"state", "open"},
                               {"owner", json::Object{{"login", "octo"}}}, {"created_at", "c"}, {"updated_at", "u"}});
  }
  return out;
}

TEST(ProjectList, PagesAreCutLocally) {
  struct Case {
    const char* name;
    int count;
    std::int64_t per_page, page;
    std::size_t size;
    std::int64_t total_page;
    bool has_next, has_prev;
  };
  constexpr Case kCases[]{
      {"empty", 0, 20, 1, 0, 0, false, false},
      {"first of three", 45, 20, 1, 20, 3, true, false},
      {"last, partial", 45, 20, 3, 5, 3, false, true},
      {"past the end", 45, 20, 4, 0, 3, false, true},
      {"exactly full", 40, 20, 2, 20, 2, false, true},
      {"far past the end", 45, 20, (std::int64_t{1} << 61) + 1, 0, 3, false, true},
      {"largest page", 45, 20, std::numeric_limits<std::int64_t>::max(), 0, 3, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto page = ProjectListResponse::from_dict(projects(c.count), c.per_page, c.page);
    EXPECT_EQ(page.data.size(), c.size);
    EXPECT_EQ(page.meta.total, c.count);
    EXPECT_EQ(page.meta.total_page, c.total_page);
    EXPECT_EQ(page.meta.has_next, c.has_next);
    EXPECT_EQ(page.meta.has_prev, c.has_prev);
    EXPECT_EQ(page.meta.page, c.page);
  }
  const auto odd = ProjectListResponse::from_dict(
      j(R"([{"number":0,"title":"","state":"s","owner":"text","created_at":"c","updated_at":"u"},
            {"number":2,"title":null},{"title":"no number"},null])").as_array(), 10, 2);
  EXPECT_EQ(odd.meta.total, 1);
  EXPECT_TRUE(odd.data.empty());
  EXPECT_TRUE(odd.meta.has_prev);
  const auto first = ProjectListResponse::from_dict(j(R"([{"number":0,"title":"","state":"s","owner":"text",
    "created_at":"c","updated_at":"u"}])").as_array(), 10);
  EXPECT_EQ(first.data.at(0).owner, "");
  EXPECT_EQ(first.data.at(0).creator, "");
}

}  // namespace
}  // namespace vesk::github
