#include "github/constants.hpp"
#include "github/helpers/common.hpp"
#include "github/services/errors.hpp"
#include "github_fixture.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"

namespace vesk::github {
namespace {

std::vector<json::Object> objects(const char* text) {
  std::vector<json::Object> out;
  const json::Value parsed = json::parse(text);
  for (const auto& v : parsed.as_array()) out.push_back(v.as_object());
  return out;
}

TEST(CountItems, CountsPerValueWithSortedDistinctRepositories) {
  struct Case {
    const char* name;
    const char* items;
    const char* key;
    const char* counts;
  };
  constexpr Case kCases[]{
      {"nothing to count", R"([{"x":1}])", "author", "{}"},
      {"empty values are skipped", R"([{"author":""},{"author":null},{"author":[]}])", "author", "{}"},
      {"repositories only from items that have one",
       R"([{"author":"a","repository":"r1"},{"author":"b","repository":"r2"},{"author":"a"}])", "author",
       R"({"a":{"total_items":2,"repositories":["r1"]},"b":{"total_items":1,"repositories":["r2"]}})"},
      {"ties keep first sight", R"([{"author":"a"},{"author":"b"},{"author":"b"},{"author":"a"}])", "author",
       R"({"a":{"total_items":2,"repositories":[]},"b":{"total_items":2,"repositories":[]}})"},
      {"largest first", R"([{"author":"a"},{"author":"b"},{"author":"b"}])", "author",
       R"({"b":{"total_items":2,"repositories":[]},"a":{"total_items":1,"repositories":[]}})"},
      {"list values count each element",
       R"([{"assignees":["a","a","b"],"repository":"zeta"},{"assignees":["a"],"repository":"alpha"}])", "assignees",
       R"({"a":{"total_items":3,"repositories":["alpha","zeta"]},"b":{"total_items":1,"repositories":["zeta"]}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::Value(count_items(objects(c.items), c.key)), json::parse(c.counts));
  }
}

TEST(ResolveRepositories, CompletesNamesWithTheDefaultOwner) {
  EXPECT_EQ(resolve_repositories(std::vector<std::string>{"api", "octo/tools", "api"}),
            (std::vector<std::string>{"TELMO-ADMIN/api", "octo/tools", "TELMO-ADMIN/api"}));
  EXPECT_EQ(resolve_repositories(), std::vector<std::string>{"TELMO-ADMIN/*"});
  host::LogCapture log;
  EXPECT_TRUE(resolve_repositories(std::vector<std::string>{}).empty());
  EXPECT_TRUE(log.contains("No repositories were successfully resolved"));
}

TEST(PageClamps, DefaultAndBound) {
  struct Case {
    std::optional<std::int64_t> in;
    std::int64_t per_page, page;
  };
  const Case kCases[]{{std::nullopt, 30, 1}, {0, 30, 1}, {-5, 1, 1}, {1, 1, 1}, {7, 7, 7}, {100, 100, 100}, {150, 100, 150}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in ? std::to_string(*c.in) : "absent");
    EXPECT_EQ(get_sanitized_per_page(c.in), c.per_page);
    EXPECT_EQ(get_sanitized_page(c.in), c.page);
  }
}

TEST(Dates, StrictAndLenientReading) {
  EXPECT_FALSE(convert_to_datetime(std::nullopt));
  EXPECT_FALSE(convert_to_datetime(""));
  EXPECT_EQ(to_iso(*convert_to_datetime("2024-11-04")), "2024-11-04T00:00:00");
  EXPECT_EQ(to_iso(*convert_to_datetime("2024-11-04T08:30:00Z")), "2024-11-04T08:30:00+00:00");
  EXPECT_EQ(to_iso(*convert_to_datetime("2024-01-31T23:30:00-05:00")), "2024-01-31T23:30:00-05:00");
  EXPECT_THROW((void)convert_to_datetime("2024-13-01"), host::BadRequestException);

  struct Case {
    json::Value in;
    const char* out;  // null: the default
  };
  const Case kCases[]{
      {"2024-11-04T00:00:00Z", "2024-11-04T00:00:00+00:00"},
      {"2024-11-04T00:00:00", "2024-11-04T00:00:00"},
      {"2024-11-04 00:00:00", "2024-11-04T00:00:00"},
      {"2024-11-04", "2024-11-04T00:00:00"},
      {"yesterday", nullptr},
      {"", nullptr},
      {42, nullptr},
      {nullptr, nullptr},
  };
  host::LogCapture log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(json::dump(c.in));
    const auto parsed = parse_date(c.in);
    if (c.out) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(to_iso(*parsed), c.out);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
  EXPECT_TRUE(log.contains("Unexpected date value: yesterday"));
  EXPECT_TRUE(log.contains("Unexpected date value type: int"));
  const DateTime fallback = parse_timestamp("2000-01-01");
  EXPECT_EQ(parse_date("nonsense", fallback), fallback);
}

class RepositoryObjectsTest : public GithubTest {
 protected:
  static std::vector<std::string> names(const std::vector<json::Object>& repos) {
    std::vector<std::string> out;
    for (const auto& r : repos) out.emplace_back(r.at("full_name").as_string());
    return out;
  }
};

TEST_F(RepositoryObjectsTest, FetchesOrganisationAndPersonalRepositories) {
  fake.add_organization("TELMO-ADMIN", "O_1");
  fake.add_user("ada");
  fake.add_repository("TELMO-ADMIN", "api");
  fake.add_repository("ada", "notes");
  EXPECT_EQ(names(get_repository_objects(*http, credential, std::vector<std::string>{"api", "ada/notes"})),
            (std::vector<std::string>{"TELMO-ADMIN/api", "ada/notes"}));
}

TEST_F(RepositoryObjectsTest, TheDefaultOrganisationIsWalkedToItsLastPage) {
  fake.add_organization("TELMO-ADMIN", "O_1");
  for (int i = 0; i < 130; ++i) fake.add_repository("TELMO-ADMIN", "repo" + std::to_string(i));
  EXPECT_EQ(get_repository_objects(*http, credential).size(), 130u);
  EXPECT_EQ(get_repository_objects(*http, credential, std::vector<std::string>{"*"}).size(), 130u);
  const auto sent = fake.requests_to("/orgs/TELMO-ADMIN/repos");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].query_param("per_page"), "100");
  EXPECT_EQ(sent[1].query_param("page"), "2");
}

TEST_F(RepositoryObjectsTest, APersonalAccountsRepositoriesAreListedToo) {
  fake.add_user("ada");
  fake.add_repository("ada", "notes");
  EXPECT_EQ(names(get_owner_repositories(*http, credential, "ada")), std::vector<std::string>{"ada/notes"});
}

TEST_F(RepositoryObjectsTest, AFailedLookupFailsTheCallNamingTheRepository) {
  fake.add_organization("TELMO-ADMIN", "O_1");
  fake.add_repository("TELMO-ADMIN", "api");
  struct Case {
    const char* name;
    std::vector<std::string> repositories;
    std::function<void()> arrange;
    int status;
    const char* names;
  };
  const Case kCases[]{
      {"unknown repository", {"api", "ghost"}, [] {}, 404, "TELMO-ADMIN/ghost"},
      {"a wildcard beside others is a name", {"other/*"}, [] {}, 404, "other/*"},
      {"GitHub refuses", {"api"}, [this] { fake.fail_next("GET", "/repos/TELMO-ADMIN/api", 403, "Forbidden"); }, 403,
       "TELMO-ADMIN/api"},
      {"a dot segment never reaches GitHub", {"../admin"}, [] {}, 400, "../admin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    try {
      (void)get_repository_objects(*http, credential, c.repositories);
      FAIL() << "no error";
    } catch (const host::VeskException& e) {
      EXPECT_EQ(e.status_code(), c.status) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
  fake.fail_next("GET", "/orgs/TELMO-ADMIN/repos", 500, "Server Error");
  EXPECT_THROW((void)get_repository_objects(*http, credential), GithubApiError);
}

}  // namespace
}  // namespace vesk::github
