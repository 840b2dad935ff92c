#include "github/services/graphql/exception.hpp"
#include "github/services/graphql/fragments/issue.hpp"
#include "github/services/graphql/fragments/label.hpp"
#include "github/services/graphql/fragments/milestone.hpp"
#include "github/services/graphql/fragments/pull_request.hpp"
#include "github/services/graphql/fragments/pull_request_simple.hpp"
#include "github/services/graphql/fragments/repository.hpp"
#include "github/services/graphql/project.hpp"
#include "github/services/graphql/client.hpp"
#include "github_fixture.hpp"

namespace vesk::github {
namespace {

// A get-one-issue document as the query layer assembles it: the operation,
// then the definition of every fragment it spreads, directly or not.
std::string issue_document(bool with_milestone = true) {
  std::string document = R"(
    query Issue($owner: String!, $name: String!, $number: Int!) {
        repository(owner: $owner, name: $name) {
            issue(number: $number) {
                ...Issue
            }
        }
    }
)";
  document += ISSUE_FRAGMENT;
  document += LABEL_FRAGMENT;
  if (with_milestone) document += MILESTONE_FRAGMENT;
  document += REPOSITORY_FRAGMENT;
  document += PULL_REQUEST_SIMPLE_FRAGMENT;
  document += PROJECT_FRAGMENT;
  document += CONTENTLESS_PROJECT_ITEM_FRAGMENT;
  return document;
}

class DocumentTest : public GithubTest {
 protected:
  DocumentTest() {
    fake.on_graphql([](const std::string&, const json::Object& variables, const fakes::RecordedRequest&) {
      json::Object issue = json::parse(R"({"id":"I_1","url":"u","assignees":{"nodes":[{"login":"ada"}]},"body":"b",
        "state":"OPEN","createdAt":"2024-05-01T10:20:30Z","updatedAt":"2024-05-01T10:20:30Z","title":"Crash",
        "comments":{"totalCount":1},"closedByPullRequestsReferences":{"nodes":[{"body":"","bodyHTML":"","bodyText":"",
        "closed":true,"createdAt":"2024-05-02T00:00:00Z","updatedAt":"2024-05-02T00:00:00Z","number":9,"title":"Fix",
        "url":"pu","state":"MERGED"}]},"repository":{"name":"api","owner":{"login":"octo"}}})").as_object();
      issue["number"] = variables.at("number");
      return json::Value(json::Object{{"data", json::Object{{"repository", json::Object{{"issue", issue}}}}}});
    });
  }
};

TEST_F(DocumentTest, AnIssueDocumentWithItsCompanionFragmentsIsAcceptedAndItsNodeBecomesTheModel) {
  const json::Object variables{{"owner", "octo"}, {"name", "api"}, {"number", 42}};
  const auto data = query_github_gql(*http, credential, issue_document(), variables);
  const auto issue = GQLIssue::from_dict(data.at("repository").at("issue"));
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->number, 42);
  EXPECT_EQ(issue->closed_by->at(0).number, 9);
  EXPECT_EQ(issue->repository->owner, "octo");
}

TEST_F(DocumentTest, GithubRefusesADocumentWhoseFragmentsDoNotAddUp) {
  struct Case {
    const char* name;
    std::string document;
  };
  const Case kCases[]{
      {"a spread fragment left out", issue_document(false)},
      {"both item fragments", issue_document() + std::string(PROJECT_ITEM_FRAGMENT)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      (void)query_github_gql(*http, credential, c.document, {{"owner", "o"}, {"name", "r"}, {"number", 1}});
      FAIL() << "accepted";
    } catch (const GraphQLError& e) {
      EXPECT_EQ(e.status_code(), 400);
    }
  }
}

}  // namespace
}  // namespace vesk::github
