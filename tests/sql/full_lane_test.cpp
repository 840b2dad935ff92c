// A stored connection's work when the SQL lane is full and its key has as
// many statements waiting as it may: refused at once with 503 (the caller may
// come back), never mistaken for a bad configuration.

#include "fakes/held_lane.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/query.hpp"
#include "web/stop_answer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vesk::sql::services {
namespace {

using host::runtime::Lane;

TEST(FullSqlLaneTest, ConnectionChecksAndQueriesAnswerBusy) {
  const fakes::HeldLane held(Lane::sql);
  host::runtime::Executor executor(1);
  // A numeric address outside this host: nothing is resolved or reached
  // before the statement would need the lane.
  const std::string url = "postgresql://u:p@192.0.2.1:5432/db";
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"connection check",
       [&] {
         requests::SqlConfig config;
         config.url = url;
         test_connection(config, SqlSettings{});
       }},
      {"query", [&] { (void)query_sql(url, std::string("SELECT 1"), nullptr, SqlSettings{}, "lane-test"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto status = executor.submit([&c] {
      try {
        c.call();
        return 200;
      } catch (const std::exception& e) {
        return web::status_for(e);
      }
    });
    EXPECT_EQ(status.get(), 503);
  }
}

}  // namespace
}  // namespace vesk::sql::services
