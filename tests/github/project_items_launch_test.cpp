#include "github/helpers/project_items.hpp"
#include "github/helpers/private_cache.hpp"
#include "github/helpers/projects.hpp"
#include "github/tasks/get_list_project_items_task.hpp"
#include "github/helpers/worker_availability.hpp"
#include "github_fixture.hpp"
#include "host/cache/memory_cache.hpp"
#include "host/errors.hpp"
#include "recording_queue.hpp"
#include "record/typed_record.hpp"

#include <atomic>
#include <functional>

namespace vesk::github {
namespace {

json::Value item_node(int n, const char* status) {
  const json::Array values{json::Object{{"name", status}, {"optionId", "o"}, {"field", json::Object{{"name", "Status"}}}}};
  return json::Object{{"id", "PVTI_" + std::to_string(n)},
                      {"type", "ISSUE"},
                      {"createdAt", "2024-05-01T00:00:00Z"},
                      {"updatedAt", "2024-05-01T00:00:00Z"},
                      {"fieldValues", json::Object{{"nodes", values}}},
                      {"content", nullptr}};
}

requests::GithubListProjectCardsRequest body(const char* text) {
  return record::from_json<requests::GithubListProjectCardsRequest>(json::parse(text));
}

// A project of three items; every GraphQL sweep is counted.
class ProjectItemsLaunch : public GithubTest {
 protected:
  ProjectItemsLaunch() {
    fake.on_graphql([this](const std::string&, const json::Object&, const fakes::RecordedRequest&) -> json::Value {
      ++sweeps;
      const json::Array nodes{item_node(1, "Todo"), item_node(2, "Done"), item_node(3, "Todo")};
      return json::Object{
          {"data", json::Object{{"organization",
                                 json::Object{{"projectV2", json::Object{{"items", json::Object{{"pageInfo", json::Object{{"hasNextPage", false}, {"endCursor", nullptr}}},
                                                                                                 {"nodes", nodes}}}}}}}}}};
    });
    services.deps.http = http;
    services.cache = cache;
  }

  std::atomic<int> sweeps{0};
  std::shared_ptr<host::MemoryCache> cache = std::make_shared<host::MemoryCache>();
  SearchServices services;
};

TEST_F(ProjectItemsLaunch, CollectsHereOnceThenFiltersAndPagesFromTheCallersCache) {
  const auto first = get_items_from_project(services, credential, body(R"({"organization":"acme","number":5,"status":"todo","waiting":false})"));
  ASSERT_TRUE(first) << "no worker: answered whatever waiting says";
  EXPECT_EQ(first->at(0).as_array().size(), 2u);
  EXPECT_EQ(first->at(1).at("total"), 2);
  const auto second = get_items_from_project(services, credential, body(R"({"organization":"acme","number":5,"per_page":1,"page":3})"));
  EXPECT_EQ(second->at(0).at(0).at("id"), "PVTI_3");
  EXPECT_EQ(sweeps.load(), 1);
  (void)get_items_from_project(services, credential, body(R"({"organization":"acme","number":5,"force_new":true})"));
  EXPECT_EQ(sweeps.load(), 2);
  fake.add_token("gho_bob", "bob");
  (void)get_items_from_project(services, credentials::BearerTokenAuthentication{"gho_bob"}, body(R"({"organization":"acme","number":5})"));
  EXPECT_EQ(sweeps.load(), 3) << "another caller's items are their own";

  // Updating an item drops the caller's cached list: the next listing sweeps again.
  fake.seed_object("PATCH", "/orgs/acme/projectsV2/5/items/1", json::Object{{"id", 1}});
  (void)update_project_item(*http, credential, cache.get(), "acme", 5, 1, json::Array{});
  (void)get_items_from_project(services, credential, body(R"({"organization":"acme","number":5})"));
  EXPECT_EQ(sweeps.load(), 4);

  for (const char* bad : {R"({"organization":"","number":5,"force_new":true})", R"({"organization":"acme","number":0})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW((void)get_items_from_project(services, credential, body(bad)), host::BadRequestException);
  }
  EXPECT_EQ(sweeps.load(), 4);
}

TEST_F(ProjectItemsLaunch, OneCallersChangeToTheItemsRefreshesEveryCallersList) {
  fake.add_token("gho_bob", "bob");
  const credentials::BearerTokenAuthentication bob{"gho_bob"};
  fake.seed_object("GET", "/repos/acme/api/issues/42", json::Object{{"id", 501}, {"number", 42}, {"node_id", "I_x"}});
  fake.seed_object("POST", "/orgs/acme/projectsV2/5/items", json::Object{{"id", 78}}, 201);
  fake.seed_object("PATCH", "/orgs/acme/projectsV2/5/items/78", json::Object{{"id", 78}});
  const auto list = [&](const credentials::AuthenticationScheme& caller) {
    (void)get_items_from_project(services, caller, body(R"({"organization":"acme","number":5})"));
  };
  const auto ada_adds = [&] { (void)add_item_to_project(*http, credential, cache.get(), "acme", 5, "api", 42, "Issue"); };
  const auto bob_updates = [&] { (void)update_project_item(*http, bob, cache.get(), "acme", 5, 78, json::Array{}); };

  struct Change {
    const char* name;
    std::function<void()> write;
  };
  const Change kChanges[]{{"ada adds an item", ada_adds}, {"bob updates an item", bob_updates}};
  for (const auto& change : kChanges) {
    SCOPED_TRACE(change.name);
    list(credential);
    list(bob);
    const int before = sweeps.load();
    list(credential);
    list(bob);
    EXPECT_EQ(sweeps.load(), before) << "both lists cached";
    change.write();
    list(bob);
    list(credential);
    EXPECT_EQ(sweeps.load(), before + 2) << "both callers' lists are stale after one caller's change";
    list(bob);
    list(credential);
    EXPECT_EQ(sweeps.load(), before + 2) << "the refreshed lists are cached again";
  }

  // A worker's sweep after the change is stored where the server reads next.
  auto queue = std::make_shared<RecordingQueue>();
  services.workers = std::make_shared<WorkerAvailability>(queue);
  EXPECT_FALSE(get_items_from_project(services, bob, body(R"({"organization":"acme","number":5,"force_new":true})")));
  ASSERT_EQ(queue->delayed.size(), 1u);
  const std::string bobs = token_digest(bob);
  const json::Value& item_key = queue->delayed[0].kwargs.at("item_key");
  EXPECT_EQ(item_key, json::Value(get_list_project_items_task::current_project_items_key(*cache, "acme", 5, bobs)));
  EXPECT_NE(item_key, json::Value(get_list_project_items_task::project_items_key("acme", 5, bobs)));
}

TEST_F(ProjectItemsLaunch, OnAWorkerTheCallerWaitsOnlyWhenAsked) {
  auto queue = std::make_shared<RecordingQueue>();
  services.workers = std::make_shared<WorkerAvailability>(queue);
  EXPECT_FALSE(get_items_from_project(services, credential,
                                      body(R"({"organization":"acme","number":5,"waiting":true,"callback_urls":["https://example.com/h"]})")));
  ASSERT_EQ(queue->delayed.size(), 1u);
  queue->answer = json::parse(R"([[{"id":"PVTI_9"}],{"total":1}])");
  const auto waited = get_items_from_project(services, credential, body(R"({"organization":"acme","number":5,"waiting":true,"page":null,"per_page":null})"));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->at(1).at("total"), 1);
  EXPECT_EQ(queue->delayed.back().kwargs.at("page"), 1);
  EXPECT_EQ(queue->delayed.back().kwargs.at("per_page"), 30);
  EXPECT_EQ(sweeps.load(), 0) << "the worker collects, not this process";
}

}  // namespace
}  // namespace vesk::github
