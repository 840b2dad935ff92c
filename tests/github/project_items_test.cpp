// A Projects V2 project's items: the sweep through GraphQL and its cache, the
// status, type and date filters, paging, the field summary, and the queued
// task giving what the server computes itself.

#include "fakes/fake_server.hpp"
#include "fakes/hang_guard.hpp"
#include "github/services/graphql/exception.hpp"
#include "github/services/errors.hpp"
#include "github/tasks/get_list_project_items_task.hpp"
#include "github/tasks/tasks.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/config_service.hpp"
#include "host/crypto/random.hpp"
#include "host/runtime/executor.hpp"
#include "host/queue/local_task_queue.hpp"
#include "host/queue/task_registry.hpp"
#include "github_fixture.hpp"

#include <mutex>

namespace vesk::github {
namespace {

namespace task = get_list_project_items_task;
using namespace std::chrono_literals;

json::Value project_item_node(int n, const std::string& status, const std::string& type, const std::string& created,
                      json::Array extra_values = {}) {
  json::Array values{json::Object{{"name", status}, {"optionId", "o"}, {"field", json::Object{{"name", "Status"}}}},
                     json::Object{{"text", "Item " + std::to_string(n)}, {"field", json::Object{{"name", "Title"}}}}};
  for (auto& v : extra_values) values.push_back(v);
  return json::Object{{"id", "PVTI_" + std::to_string(n)},
                      {"type", type},
                      {"createdAt", created},
                      {"updatedAt", created},
                      {"fieldValues", json::Object{{"nodes", values}}},
                      {"content", nullptr}};
}

std::vector<ProjectItem> items_of(const std::vector<json::Value>& nodes) {
  std::vector<ProjectItem> out;
  for (const auto& node : nodes) out.push_back(ProjectItem::from_github(node));
  return out;
}

json::Value number_value(double v) { return json::Object{{"number", v}, {"field", json::Object{{"name", "Points"}}}}; }
json::Value select_value(const char* v) {
  return json::Object{{"name", v}, {"optionId", "x"}, {"field", json::Object{{"name", "Size"}}}};
}

std::vector<std::string> item_ids(const json::Value& data) {
  std::vector<std::string> out;
  for (const auto& item : data.as_array()) out.emplace_back(item.at("id").as_string());
  return out;
}

TEST(ProjectItemsAnswer, FiltersIgnoreCaseAndABareUpperDateKeepsItsDay) {
  const auto items = items_of({project_item_node(1, "In Progress", "ISSUE", "2024-05-31T10:00:00Z"),
                               project_item_node(2, "Done", "PULL_REQUEST", "2024-05-01T00:00:00Z"),
                               project_item_node(3, "", "ISSUE", "2024-06-01T00:00:00Z")});
  struct Case {
    const char* name;
    GetItemsFromProjectParameter parameter;
    std::vector<std::string> ids;
  };
  const Case kCases[]{
      {"status ignoring case", {.status = "in progress"}, {"PVTI_1"}},
      {"empty status: items without one", {.status = ""}, {"PVTI_3"}},
      {"empty type filters nothing", {.type_ = ""}, {"PVTI_1", "PVTI_2", "PVTI_3"}},
      {"type", {.type_ = "pull_request"}, {"PVTI_2"}},
      {"bare upper date", {.created_at_to = "2024-05-31"}, {"PVTI_1", "PVTI_2"}},
      {"bare lower date", {.created_at_from = "2024-05-31"}, {"PVTI_1", "PVTI_3"}},
      {"bound equal to the text", {.created_at_from = "2024-05-01T00:00:00Z", .created_at_to = "2024-05-01T00:00:00Z"}, {"PVTI_2"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto answer = task::filter_and_page(items, c.parameter, 1, 30);
    EXPECT_EQ(item_ids(answer.at(0)), c.ids);
    EXPECT_EQ(answer.at(1).at("total"), static_cast<std::int64_t>(c.ids.size()));
  }
}

TEST(ProjectItemsAnswer, PagesAndSummariesFollowTheirCounts) {
  std::vector<json::Value> nodes;
  for (int i = 0; i < 250; ++i) nodes.push_back(project_item_node(i, "Todo", "ISSUE", "2024-05-01T00:00:00Z"));
  const auto many = items_of(nodes);
  const auto page3 = task::filter_and_page(many, {}, 3, 100);
  EXPECT_EQ(page3.at(0).as_array().size(), 50u);
  EXPECT_EQ(json::dump(page3.at(1)),
            R"({"page":3,"limit":100,"total":250,"total_page":3,"has_next":false,"has_prev":true})");
  EXPECT_TRUE(task::filter_and_page(many, {}, 4, 100).at(0).as_array().empty());
  // A page number whose first index does not fit in 64 bits is past the end too.
  EXPECT_TRUE(task::filter_and_page(many, {}, (std::int64_t{1} << 61) + 1, 100).at(0).as_array().empty());
  EXPECT_TRUE(task::filter_and_page(many, {}, std::numeric_limits<std::int64_t>::max(), 100).at(0).as_array().empty());
  const auto none = task::filter_and_page(many, {.status = "Gone"}, 2, 100);
  EXPECT_EQ(json::dump(none.at(1)), R"({"page":2,"limit":100,"total":0,"total_page":0,"has_next":false,"has_prev":true})");

  const char* sizes[] = {"A", "B", "A", "B", "C", "C", "C"};
  const double points[] = {3, 3.004, 2.996, 2.5, 1.01, 0.99, 2.99};
  std::vector<json::Value> summary_nodes;
  for (int i = 0; i < 7; ++i) {
    summary_nodes.push_back(project_item_node(i, "Todo", "ISSUE", "2024-05-01T00:00:00Z",
                                      json::Array{select_value(sizes[i]), number_value(points[i])}));
  }
  const auto summary = task::filter_and_page(items_of(summary_nodes), {.summarize = true}, 1, 30);
  EXPECT_EQ(json::dump(summary.at(0)),
            R"({"total_items":7,"summary_fields":[{"field_name":"Status","summaries":{"Todo":7}},)"
            R"({"field_name":"Size","summaries":{"C":3,"A":2,"B":2}},)"
            R"({"field_name":"Points","summaries":{"3":4,"2.5":1,"1.01":1,"0.99":1}}]})");
}

class ProjectItemsTest : public GithubTest {
 protected:
  ProjectItemsTest() {
    fake.on_graphql([this](const std::string& query, const json::Object& variables, const fakes::RecordedRequest&) -> json::Value {
      std::lock_guard lock(mutex);
      cursors.push_back(variables.at("cursor"));
      if (fail_second_page && !variables.at("cursor").is_null()) {
        return json::Object{{"errors", json::Array{json::Object{{"message", "rate limited"}}}}};
      }
      EXPECT_NE(query.find("fragment ProjectItemFragment on ProjectV2Item"), std::string::npos);
      const bool first = variables.at("cursor").is_null();
      json::Array nodes;
      for (int i = 0; i < (first ? 100 : 1); ++i) nodes.push_back(project_item_node(first ? i : 100, "Todo", "ISSUE", "2024-05-01T00:00:00Z"));
      return json::Object{
          {"data",
           json::Object{{"organization",
                         json::Object{{"projectV2",
                                       json::Object{{"items", json::Object{{"pageInfo", json::Object{{"hasNextPage", first || endless},
                                                                                                       {"endCursor", "c1"}}},
                                                                          {"nodes", nodes}}}}}}}}}};
    });
  }
  std::mutex mutex;
  std::vector<json::Value> cursors;
  bool fail_second_page = false;
  bool endless = false;  // every page says there is more, under the same cursor
};

TEST_F(ProjectItemsTest, TheSweepReadsEveryPageOnceAndACutShortSweepIsAnErrorNotAShortList) {
  host::MemoryCache cache;
  const auto items = task::get_items_from_project_process(*http, credential, cache, "octo", 7, "k");
  EXPECT_EQ(items.size(), 101u);
  EXPECT_EQ(cursors, (std::vector<json::Value>{nullptr, "c1"}));
  EXPECT_EQ(task::get_items_from_project_process(*http, credential, cache, "octo", 7, "k").size(), 101u);
  EXPECT_EQ(cursors.size(), 2u);

  fail_second_page = true;
  EXPECT_THROW((void)task::get_items_from_project_process(*http, credential, cache, "octo", 7, "other"), GraphQLError);
  EXPECT_FALSE(cache.get("other"));
}

TEST_F(ProjectItemsTest, AGarbledCachedListIsSweptAgainAndReplaced) {
  host::MemoryCache cache;
  cache.set("k", "[{\"id\": ", std::chrono::seconds(60));
  EXPECT_EQ(task::get_items_from_project_process(*http, credential, cache, "octo", 7, "k").size(), 101u);
  EXPECT_EQ(cursors, (std::vector<json::Value>{nullptr, "c1"}));
  EXPECT_EQ(json::parse(*cache.get("k")).as_array().size(), 101u);
}

TEST_F(ProjectItemsTest, APeerRepeatingTheSameCursorEndsTheSweepInsteadOfLoopingForEver) {
  endless = true;
  host::MemoryCache cache;
  try {
    (void)task::get_items_from_project_process(*http, credential, cache, "octo", 7, "k");
    ADD_FAILURE() << "a cursor that never moves must not be followed forever";
  } catch (const host::VeskException& e) {
    EXPECT_EQ(e.status_code(), 502);
  }
  EXPECT_EQ(cursors, (std::vector<json::Value>{nullptr, "c1"}));
  EXPECT_FALSE(cache.get("k"));
}

TEST_F(ProjectItemsTest, TheQueuedTaskAnswersWhatTheServerComputes) {
  auto cache = std::make_shared<host::MemoryCache>();
  auto executor = std::make_shared<host::runtime::Executor>(2);
  auto registry = std::make_shared<host::queue::TaskRegistry>();
  register_github_tasks(*registry, {http, executor, nullptr});
  const host::ConfigService config{{}, false};
  host::queue::LocalTaskQueue queue(executor, registry, cache, config);
  const GetItemsFromProjectParameter parameter{.status = "todo"};
  const auto answer = task::start_items_task(queue, *cache, "gho_ada", "octo", 7, parameter, 2, 60).get(vesk::testing::kHangGuard);
  host::MemoryCache server_cache;
  const auto items = task::get_items_from_project_process(*http, credential, server_cache, "octo", 7, "k");
  EXPECT_EQ(answer, task::process_items_from_project_request({}, items, parameter, 2, 60));
  EXPECT_EQ(answer.at(0).as_array().size(), 41u);
  // The list the task swept is cached for the same caller.
  EXPECT_TRUE(cache->get(task::project_items_key("octo", 7, token_digest("gho_ada"))));
}

}  // namespace
}  // namespace vesk::github
