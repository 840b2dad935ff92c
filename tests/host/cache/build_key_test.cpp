#include "host/cache/cache_service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::host {
namespace {

using Parts = std::vector<std::optional<std::string_view>>;

// build_key takes an initializer list; the table holds vectors, so spell the
// few arities the table uses.
std::string key_of(const Parts& p) {
  switch (p.size()) {
    case 1: return CacheService::build_key({p[0]});
    case 2: return CacheService::build_key({p[0], p[1]});
    case 3: return CacheService::build_key({p[0], p[1], p[2]});
    case 4: return CacheService::build_key({p[0], p[1], p[2], p[3]});
    case 7: return CacheService::build_key({p[0], p[1], p[2], p[3], p[4], p[5], p[6]});
    default: ADD_FAILURE() << "add arity " << p.size(); return {};
  }
}

struct Case {
  const char* name;
  Parts parts;
  std::string_view key;
};

const Case kCases[] = {
    {"plain parts", {"github", "organization", "id", "octo-org"}, "github:organization:id:octo-org"},
    {"absent part", {"github", "contributions", std::nullopt}, "github:contributions:\\N"},
    {"absent part among seven",
     {"github", "contributions", "me", "2024-01-01", "2024-02-01", std::nullopt, "commit"},
     "github:contributions:me:2024-01-01:2024-02-01:\\N:commit"},
    {"colon in a part", {"github::projects", "item"}, "github\\:\\:projects:item"},
    {"colon moved to the next part", {"github:", ":projects", "item"}, "github\\::\\:projects:item"},
    {"text that looks like the absent marker", {"a", "\\N"}, "a:\\\\N"},
    {"backslash before a colon", {"a\\", "b"}, "a\\\\:b"},
    {"empty part", {"a", ""}, "a:"},
    {"single part", {"only"}, "only"},
};

TEST(BuildKeyTest, JoinsEscapedPartsWithColons) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(key_of(c.parts), c.key);
  }
}

// Lists that a plain join would merge into one key.
TEST(BuildKeyTest, DifferentPartListsNeverShareAKey) {
  const Parts kLists[] = {
      {"a:b", "c"},     {"a", "b:c"},      {"a", "b", "c"},  {"a", std::nullopt}, {"a", "\\N"},
      {"a", "N"},       {"a", ""},         {"a:", ""},       {"a", ":"},          {"a\\", "b"},
      {"a", "\\b"},     {"a\\:b"},         {"a\\", ":b"},    {std::nullopt, "a"}, {"\\N", "a"},
      {std::nullopt},   {""},              {"", ""},         {"", "", ""},        {"a:b:c"},
      {"a", std::nullopt, std::nullopt},   {"a", "\\N:\\N"}, {"a", "\\N", "\\N"},
  };
  std::map<std::string, const Parts*> seen;
  for (const auto& parts : kLists) {
    const std::string key = key_of(parts);
    const auto [it, fresh] = seen.emplace(key, &parts);
    EXPECT_TRUE(fresh) << "two part lists share the key \"" << key << "\"";
  }
}

}  // namespace
}  // namespace vesk::host
