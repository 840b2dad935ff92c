// A stored connection's work when the SQL lane is full: refused at once with
// 503 (the caller may come back), never mistaken for a bad configuration.

#include "host/errors.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/blocking_lane.hpp"
#include "host/runtime/executor.hpp"
#include "sql/requests/sql_config.hpp"
#include "sql/services/connection_test.hpp"
#include "sql/services/query.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace vesk::sql::services {
namespace {

using host::runtime::Lane;

TEST(FullSqlLaneTest, ConnectionChecksAndQueriesAnswerBusy) {
  const std::size_t saved = host::runtime::blocking_lane(Lane::sql).threads_limit();
  host::runtime::set_lane_threads(Lane::sql, 1);
  host::runtime::Executor executor(1);
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool release = false;
  auto holder = executor.submit([&] {
    host::runtime::run_blocking(Lane::sql, [&] {
      std::unique_lock lock(mutex);
      holding = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    return 0;
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return holding; });
  }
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
      } catch (const host::VeskException& e) {
        return e.status_code();
      }
    });
    EXPECT_EQ(status.get(), 503);
  }
  {
    std::lock_guard lock(mutex);
    release = true;
    changed.notify_all();
  }
  EXPECT_EQ(holder.get(), 0);
  host::runtime::set_lane_threads(Lane::sql, saved);
}

}  // namespace
}  // namespace vesk::sql::services
