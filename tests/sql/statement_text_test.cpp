#include "sql/services/statement_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::sql::services {
namespace {

TEST(StatementTextTest, OnlyColonNamesOutsideQuotesAndCommentsAreVariables) {
  struct Case {
    const char* query;
    Backend backend;
    std::vector<std::string> names;
  };
  const Case kCases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :b_2 OR a = :a", Backend::kPostgresql, {"a", "b_2", "a"}},
      {"SELECT '1'::int, ':x', \"c:d\", E'\\' :y', $$ :z $$, $t$ :z $t$ /* :c */ -- :l\n, :v", Backend::kPostgresql,
       {"v"}},
      {"SELECT 'it\\'s :x', `a:b`, \":q\" # :w\n, :v -- :l", Backend::kMysql, {"v"}},
      {"SELECT 10:30, :1, a::b", Backend::kPostgresql, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const std::string query = c.query;
    const StatementText split = split_statement(query, c.backend);
    EXPECT_EQ(split.names, c.names);
    ASSERT_EQ(split.pieces.size(), split.names.size() + 1);
    std::string joined(split.pieces[0]);
    for (std::size_t i = 0; i < split.names.size(); ++i) {
      joined += ":" + split.names[i];
      joined += split.pieces[i + 1];
    }
    EXPECT_EQ(joined, c.query);
    // Without variables the statement is sent as the caller's own text, whole.
    EXPECT_EQ(split.whole_text(), split.names.empty() ? query.c_str() : nullptr);
  }
}

}  // namespace
}  // namespace vesk::sql::services
