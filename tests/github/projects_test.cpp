#include "github/services/errors.hpp"
#include "github/helpers/projects.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"

namespace vesk::github {
namespace {

using requests::OrderByDirection;
using requests::OrderByField;

json::Value project(std::int64_t number, const char* title, const char* created) {
  return json::Object{{"number", number},
                      {"title", title},
                      {"state", "open"},
                      {"owner", json::Object{{"login", "acme"}}},
                      {"created_at", created},
                      {"updated_at", created}};
}

class ProjectOperations : public GithubTest {
 protected:
  ProjectOperations() { fake.add_token("gho_bob", "bob"); }

  host::MemoryCache cache;
  const credentials::BearerTokenAuthentication bob{"gho_bob"};
};

TEST_F(ProjectOperations, ProjectListIsFetchedWholeCachedPerCallerAndSortedLocally) {
  json::Array projects;
  for (int i = 0; i < 250; ++i) projects.push_back(project(1000 - (i * 7) % 250, "p", "2024-01-01T00:00:00Z"));
  fake.seed_cursor_list("/orgs/acme/projectsV2", projects);
  const auto [page, meta] = get_projects_list(*http, credential, &cache, "acme");
  const auto requests = fake.requests_to("/orgs/acme/projectsV2");
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.query_param("per_page"), "100");
  EXPECT_FALSE(requests[0].query_param("after"));
  EXPECT_EQ(requests[2].query_param("after"), "cur+200");
  ASSERT_EQ(page.size(), 30u);
  EXPECT_EQ(page.front().number, 1000) << "number, newest first, is sorted rather than left in GitHub's order";
  EXPECT_EQ(page[1].number, 999);
  EXPECT_EQ(meta.total, 250);
  EXPECT_EQ(meta.total_page, 9);

  const auto [ascending, ascending_meta] =
      get_projects_list(*http, credential, &cache, "acme", {.direction = OrderByDirection::ASC, .per_page = 500, .page = 3});
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2").size(), 3u) << "order and page come from the cache";
  EXPECT_EQ(ascending.size(), 50u);
  EXPECT_EQ(ascending.front().number, 951);
  EXPECT_FALSE(ascending_meta.has_next);

  (void)get_projects_list(*http, bob, &cache, "acme");
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2").size(), 6u) << "another caller fetches their own list";
  (void)get_projects_list(*http, credential, &cache, "acme", {.force_new = true});
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2").size(), 9u);
  (void)get_projects_list(*http, credential, nullptr, "acme", {.query = "roadmap"});
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2").back().query_param("q"), "roadmap");
}

TEST_F(ProjectOperations, SortKeys) {
  const json::Array projects{project(2, "beta", "2024-02-01T00:00:00Z"), project(1, "Alpha", "2024-03-01T00:00:00Z"),
                             json::Object{{"number", 3}, {"title", "gamma"}}, project(4, "alpha", "2024-01-01T00:00:00Z")};
  struct Case {
    const char* name;
    OrderByField field;
    OrderByDirection direction;
    std::vector<std::int64_t> expected;
  };
  const Case kCases[]{
      {"number descending", OrderByField::NUMBER, OrderByDirection::DESC, {4, 3, 2, 1}},
      {"number ascending", OrderByField::NUMBER, OrderByDirection::ASC, {1, 2, 3, 4}},
      {"title ignores case, ties keep their order", OrderByField::TITLE, OrderByDirection::ASC, {1, 4, 2, 3}},
      {"title descending keeps the order of ties", OrderByField::TITLE, OrderByDirection::DESC, {3, 2, 1, 4}},
      {"a missing time sorts first", OrderByField::CREATED_AT, OrderByDirection::ASC, {3, 4, 2, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int64_t> got;
    for (const auto& p : sort_projects(projects, c.field, c.direction)) got.push_back(p.at("number").as_int64());
    EXPECT_EQ(got, c.expected);
  }
  host::LogCapture log;
  json::Array mixed = projects;
  mixed.push_back(json::Object{{"number", nullptr}, {"title", "x"}});
  EXPECT_EQ(sort_projects(mixed, OrderByField::NUMBER, OrderByDirection::ASC), mixed);
  EXPECT_TRUE(log.contains("Error sorting projects"));
}

TEST_F(ProjectOperations, ProjectListFailureIsLoggedAndRaised) {
  fake.seed_cursor_list("/orgs/ghost/projectsV2", json::Array{});
  fake.fail_next("GET", "/orgs/ghost/projectsV2", 404, "Not Found");
  host::LogCapture log;
  EXPECT_THROW((void)get_projects_list(*http, credential, &cache, "ghost"), GithubApiError);
  EXPECT_TRUE(log.contains("Error retrieving projects list"));
}

TEST_F(ProjectOperations, ProjectListPagingThatNeverEndsIsCutOff) {
  // One project and the same "next" cursor on every page, or no project and a "next".
  struct Case {
    const char* organization;
    bool with_item;
  };
  for (const auto& c : {Case{"looping", true}, Case{"hollow", false}}) {
    const std::string path = std::string("/orgs/") + c.organization + "/projectsV2";
    fake.server().on("GET", path, [&c, path](const fakes::RecordedRequest&) {
      json::Array page;
      if (c.with_item) page.push_back(project(1, "p", "2024-01-01T00:00:00Z"));
      return fakes::Reply::json(page).with_header(
          "Link", "<https://api.github.com" + path + "?per_page=100&after=again>; rel=\"next\"");
    });
    if (c.with_item) {
      try {
        (void)get_projects_list(*http, credential, nullptr, c.organization);
        ADD_FAILURE() << "a cursor that never ends must not be followed forever";
      } catch (const host::VeskException& e) {
        EXPECT_EQ(e.status_code(), 502);
      }
      EXPECT_EQ(fake.requests_to(path).size(), 100u);
    } else {
      const auto [page, meta] = get_projects_list(*http, credential, nullptr, c.organization);
      EXPECT_TRUE(page.empty());
      EXPECT_EQ(fake.requests_to(path).size(), 1u) << "an empty page ends the listing";
    }
  }
}

TEST_F(ProjectOperations, FieldPagesAreCachedPerCallerAndCursor) {
  json::Array fields;
  for (int i = 0; i < 3; ++i) fields.push_back(json::Object{{"id", i}, {"name", "f" + std::to_string(i)}});
  fake.seed_cursor_list("/orgs/acme/projectsV2/5/fields", fields);
  const auto [first, meta] = list_project_fields(*http, credential, &cache, "acme", 5, {.per_page = 2});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(meta.total, 2);
  EXPECT_TRUE(meta.has_next);
  EXPECT_FALSE(meta.has_prev);
  const auto [again, again_meta] = list_project_fields(*http, credential, &cache, "acme", 5, {.per_page = 2});
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2/5/fields").size(), 1u);
  EXPECT_TRUE(again_meta.has_next) << "the cached page keeps its paging";
  (void)list_project_fields(*http, bob, &cache, "acme", 5, {.per_page = 2});
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2/5/fields").size(), 2u);
  const auto [rest, rest_meta] = list_project_fields(*http, credential, &cache, "acme", 5, {.per_page = 2, .after = "cur+2"});
  EXPECT_EQ(rest.size(), 1u);
  EXPECT_FALSE(rest_meta.has_next);
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2/5/fields").back().query_param("after"), "cur+2");

  fake.seed_cursor_list("/orgs/acme/projectsV2/6/fields", json::Array{});
  fake.fail_next("GET", "/orgs/acme/projectsV2/6/fields", 404, "Not Found");
  host::LogCapture log;
  EXPECT_THROW((void)list_project_fields(*http, credential, &cache, "acme", 6), GithubApiError);
  EXPECT_TRUE(log.contains("Failed to list fields for project acme/6"));
}

TEST_F(ProjectOperations, ItemReadsAreCachedUntilTheProjectChanges) {
  const std::string item_path = "/orgs/acme/projectsV2/5/items/77";
  fake.seed_object("GET", item_path, json::Object{{"id", 77}, {"content_type", "Issue"}});
  fake.seed_object("PATCH", item_path, json::Object{{"id", 77}});
  fake.seed_object("GET", "/repos/acme/api/issues/42", json::Object{{"id", 501}, {"number", 42}, {"node_id", "I_x"}});
  fake.seed_object("GET", "/repos/acme/api/pulls/43", json::Object{{"number", 43}});
  fake.seed_object("POST", "/orgs/acme/projectsV2/5/items", json::Object{{"id", 78}}, 201);

  EXPECT_EQ(get_project_item(*http, credential, &cache, "acme", 5, 77).at("id"), 77);
  (void)get_project_item(*http, credential, &cache, "acme", 5, 77);
  EXPECT_EQ(fake.requests_to(item_path).size(), 1u);
  (void)get_project_item(*http, bob, &cache, "acme", 5, 77);
  EXPECT_EQ(fake.requests_to(item_path).size(), 2u) << "cached per caller";
  (void)get_project_item(*http, credential, nullptr, "acme", 5, 77);
  EXPECT_EQ(fake.requests_to(item_path).size(), 3u);

  (void)update_project_item(*http, credential, &cache, "acme", 5, 77, json::Array{});
  const auto patched = fake.requests_to(item_path).back();
  EXPECT_EQ(patched.method, "PATCH");
  EXPECT_EQ(patched.json(), json::parse(R"({"fields":[]})"));
  (void)get_project_item(*http, credential, &cache, "acme", 5, 77);
  (void)get_project_item(*http, bob, &cache, "acme", 5, 77);
  EXPECT_EQ(fake.requests_to(item_path).size(), 6u) << "an update makes every caller's copy stale";

  EXPECT_EQ(add_item_to_project(*http, credential, &cache, "acme", 5, "api", 42, "Issue").at("id"), 78);
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2/5/items").back().json(), json::parse(R"({"type":"Issue","id":501})"));
  (void)get_project_item(*http, credential, &cache, "acme", 5, 77);
  EXPECT_EQ(fake.requests_to(item_path).size(), 7u) << "adding an item makes the cached items stale";

  struct Refusal {
    const char* type;
    std::int64_t number;
    int status;
  };
  const Refusal kRefusals[]{{"issue", 42, 400}, {"Pull Request", 42, 400}, {"PullRequest", 43, 404}};
  for (const auto& r : kRefusals) {
    SCOPED_TRACE(r.type);
    try {
      (void)add_item_to_project(*http, credential, &cache, "acme", 5, "api", r.number, r.type);
      ADD_FAILURE() << "accepted";
    } catch (const host::VeskException& e) {
      EXPECT_EQ(e.status_code(), r.status);
    }
  }
  EXPECT_EQ(fake.requests_to("/orgs/acme/projectsV2/5/items").size(), 1u) << "no refused item is posted";
  EXPECT_TRUE(fake.requests_to("/repos/acme/api/issues/42").size() == 1u) << "a bad type asks GitHub nothing";

  fake.fail_next("PATCH", item_path, 422, "Validation Failed");
  host::LogCapture log;
  EXPECT_THROW((void)update_project_item(*http, credential, &cache, "acme", 5, 77,
                                         json::Array{json::Object{{"id", 5}, {"value", nullptr}}}),
               GithubApiError);
  EXPECT_TRUE(log.contains("Failed to update fields for item 77"));
}

}  // namespace
}  // namespace vesk::github
