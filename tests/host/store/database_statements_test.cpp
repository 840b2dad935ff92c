// The same statement text run again and again, as the store's own statements
// are: each run answers for its own values, whatever ran before it on the
// session, and a run that failed leaves the next one unharmed.

#include "host/store/database.hpp"
#include "test_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::host::store {
namespace {

using testing::TestStore;

class DatabaseStatementsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kPostgresql && !testing::postgres_url()) {
      GTEST_SKIP() << "VESK_TEST_DATABASE_URL is not set";
    }
    store_ = std::make_unique<TestStore>(GetParam());
    database_ = store_->open();
    database_->execute("CREATE TABLE probe (id BIGINT PRIMARY KEY, name TEXT NOT NULL, note TEXT)");
  }

  void insert(std::int64_t id, const std::string& name, const std::optional<std::string>& note) {
    database_->execute("INSERT INTO probe (id, name, note) VALUES (:id, :name, :note)", {id, name, note});
  }

  // "<name>/<note or null>" of the row `id`, or "none".
  std::string row(std::int64_t id) {
    const auto rows = database_->query("SELECT name, note FROM probe WHERE id = :id", {id});
    if (rows.empty()) return "none";
    return rows.front().text(0) + "/" + rows.front().optional_text(1).value_or("null");
  }

  std::unique_ptr<TestStore> store_;
  std::unique_ptr<Database> database_;
};

TEST_P(DatabaseStatementsTest, EachRunAnswersForItsOwnValues) {
  // A null where the run before bound a text, and a text after a null.
  insert(1, "one", "first");
  insert(2, "two", std::nullopt);
  insert(3, "three", "third");
  struct Case {
    std::int64_t id;
    const char* expected;
  };
  constexpr Case kCases[]{{2, "two/null"}, {1, "one/first"}, {4, "none"}, {3, "three/third"}, {2, "two/null"}};
  // Round after round, so the later ones run on sessions that ran them all.
  for (int round = 0; round < 3; ++round) {
    for (const auto& c : kCases) EXPECT_EQ(row(c.id), c.expected) << "id " << c.id << ", round " << round;
  }
  // A write between runs is seen by the next run.
  EXPECT_EQ(database_->execute("UPDATE probe SET note = :note WHERE id = :id", {std::nullopt, 1}), 1);
  EXPECT_EQ(row(1), "one/null");
  EXPECT_EQ(database_->execute("UPDATE probe SET note = :note WHERE id = :id", {"again", 1}), 1);
  EXPECT_EQ(row(1), "one/again");
  EXPECT_EQ(database_->execute("UPDATE probe SET note = :note WHERE id = :id", {"x", 99}), 0);
}

TEST_P(DatabaseStatementsTest, ARunThatFailedLeavesTheNextOnesRight) {
  insert(1, "one", std::nullopt);
  for (int round = 0; round < 3; ++round) {
    EXPECT_THROW(insert(1, "again", std::nullopt), DatabaseError) << "round " << round;
    insert(10 + round, "new", "n");
    EXPECT_EQ(row(10 + round), "new/n");
  }
  EXPECT_EQ(row(1), "one/null");
  // In a transaction too, which rolls back what its failed body wrote.
  EXPECT_THROW(database_->transaction([&](Connection& c) {
    c.execute("INSERT INTO probe (id, name, note) VALUES (:id, :name, :note)", {20, "in", std::nullopt});
    c.execute("INSERT INTO probe (id, name, note) VALUES (:id, :name, :note)", {1, "clash", std::nullopt});
  }),
               DatabaseError);
  EXPECT_EQ(row(20), "none");
  database_->transaction([&](Connection& c) {
    c.execute("INSERT INTO probe (id, name, note) VALUES (:id, :name, :note)", {20, "in", std::nullopt});
  });
  EXPECT_EQ(row(20), "in/null");
}

// One text whose parameter comes as a number in one run and a text in the
// next is two statements, each bound as its run asks.
TEST_P(DatabaseStatementsTest, OneTextWithParametersOfOtherKindsAnswersEach) {
  insert(7, "7", "number-like name");
  insert(8, "eight", std::nullopt);
  const std::string sql = "SELECT id FROM probe WHERE name = :v OR id = :v2";
  for (int round = 0; round < 2; ++round) {
    const auto by_number = database_->query(sql, {"none", 8});
    ASSERT_EQ(by_number.size(), 1u);
    EXPECT_EQ(by_number.front().integer(0), 8);
    const auto by_text = database_->query(sql, {"7", "0"});
    ASSERT_EQ(by_text.size(), 1u);
    EXPECT_EQ(by_text.front().integer(0), 7);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseStatementsTest, ::testing::Values(Backend::kSqlite, Backend::kPostgresql),
                         [](const auto& info) { return std::string(testing::backend_name(info.param)); });

}  // namespace
}  // namespace vesk::host::store
