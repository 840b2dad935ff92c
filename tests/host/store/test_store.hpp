#pragma once
// A private, throw-away host store for one test: a SQLite file in a temporary
// directory, or a fresh schema in the PostgreSQL of VESK_TEST_DATABASE_URL
// (dropped afterwards), so parallel test runs never see each other's rows.

#include "host/crypto/random.hpp"
#include "host/store/clock.hpp"
#include "host/store/database.hpp"
#include "host/store/recent_reads.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vesk::host::store::testing {

inline std::optional<std::string> postgres_url() {
  const char* url = std::getenv("VESK_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

// Time moves only when a test says so, so recency and expiry are exact.
struct ManualClock {
  std::shared_ptr<std::atomic<std::int64_t>> micros =
      std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'000'000);
  [[nodiscard]] Clock clock() const {
    return [m = micros] { return from_micros(m->load()); };
  }
  [[nodiscard]] TimePoint now() const { return from_micros(micros->load()); }
  // The same time as a clock that never goes back, for how long read answers are kept.
  [[nodiscard]] KeepClock keep_clock() const {
    return [m = micros] { return std::chrono::steady_clock::time_point(std::chrono::microseconds(m->load())); };
  }
  void advance(std::chrono::microseconds by = std::chrono::seconds(1)) const { *micros += by.count(); }
};

inline const char* backend_name(Backend backend) {
  return backend == Backend::kSqlite ? "SQLite" : "PostgreSQL";
}

class TestStore {
 public:
  // For PostgreSQL the caller checks postgres_url() first (and skips without it).
  explicit TestStore(Backend backend) : backend_(backend) {
    std::string suffix = crypto::random_token(9);
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](unsigned char c) { return std::isalnum(c) ? char(std::tolower(c)) : '_'; });
    if (backend_ == Backend::kSqlite) {
      dir_ = std::filesystem::temp_directory_path() / ("vesk-store-" + suffix);
      std::filesystem::create_directories(dir_);
      return;
    }
    base_url_ = postgres_url().value();
    schema_ = "vesk_test_" + suffix;
    admin("CREATE SCHEMA " + schema_);
  }

  ~TestStore() {
    if (backend_ == Backend::kSqlite) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    } else {
      try {
        admin("DROP SCHEMA " + schema_ + " CASCADE");
      } catch (...) {
      }
    }
  }

  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  [[nodiscard]] DatabaseOptions options() const {
    DatabaseOptions o;
    o.backend = backend_;
    if (backend_ == Backend::kSqlite) {
      o.target = (dir_ / "vesk.db").string();
    } else {
      o.target = base_url_ + (base_url_.find('?') == std::string::npos ? "?" : "&") +
                 "options=-csearch_path%3D" + schema_;
    }
    return o;
  }

  [[nodiscard]] std::unique_ptr<Database> open() const { return std::make_unique<Database>(options()); }
  [[nodiscard]] const std::filesystem::path& directory() const { return dir_; }

 private:
  void admin(const std::string& sql) const {
    PGconn* conn = PQconnectdb(base_url_.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      PQfinish(conn);
      throw std::runtime_error("cannot reach the test PostgreSQL");
    }
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error("test PostgreSQL refused: " + sql);
  }

  Backend backend_;
  std::filesystem::path dir_;
  std::string base_url_;
  std::string schema_;
};

}  // namespace vesk::host::store::testing
