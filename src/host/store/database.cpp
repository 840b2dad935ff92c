#include "host/store/database.hpp"

#include "host/crypto/secret_key.hpp"
#include "host/logging.hpp"
#include "host/runtime/blocking.hpp"
#include "host/runtime/mutex.hpp"
#include "host/store/postgres_url.hpp"
#include "host/store/schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vesk::host::store {
namespace {

// Any fixed number: every process that migrates this store takes the same lock.
constexpr long long kMigrationLockKey = 0x7665736b0001;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Written out for clang, which reads this file for the fiber rules check.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Storage for bound values: SOCI keeps references, so they must not move
// while the statement runs.
struct Bindings {
  explicit Bindings(std::size_t n) {
    strings.reserve(n);
    integers.reserve(n);
    indicators.reserve(n);
  }
  std::vector<std::string> strings;
  std::vector<long long> integers;
  std::vector<soci::indicator> indicators;
};

void bind(soci::statement& st, const Params& params, Bindings& b) {
  for (const Param& p : params) {
    std::visit(Overloaded{
                   [&](std::monostate) {
                     b.strings.emplace_back();
                     b.indicators.push_back(soci::i_null);
                     st.exchange(soci::use(b.strings.back(), b.indicators.back()));
                   },
                   [&](const std::string& s) {
                     b.strings.push_back(s);
                     b.indicators.push_back(soci::i_ok);
                     st.exchange(soci::use(b.strings.back(), b.indicators.back()));
                   },
                   [&](std::int64_t v) {
                     b.integers.push_back(v);
                     b.indicators.push_back(soci::i_ok);
                     st.exchange(soci::use(b.integers.back(), b.indicators.back()));
                   },
               },
               p.value());
  }
}

// The parameters' values again, into the storage a kept statement was bound
// to: the same kinds in the same order (its cache key says so).
void assign(const Params& params, Bindings& b) {
  std::size_t string_at = 0;
  std::size_t integer_at = 0;
  std::size_t at = 0;
  for (const Param& p : params) {
    std::visit(Overloaded{
                   [&](std::monostate) {
                     b.strings[string_at++].clear();
                     b.indicators[at++] = soci::i_null;
                   },
                   [&](const std::string& s) {
                     b.strings[string_at++] = s;
                     b.indicators[at++] = soci::i_ok;
                   },
                   [&](std::int64_t v) {
                     b.integers[integer_at++] = v;
                     b.indicators[at++] = soci::i_ok;
                   },
               },
               p.value());
  }
}

// Statements kept compiled on one SQLite session for its later calls: the
// store runs the same few statements over and over, and compiling each again
// at every call was about a third of a keyed request's instructions. They are
// the session's and go with it; one that failed is dropped. (PostgreSQL's
// kept statements would live on the server and need a DEALLOCATE that fails,
// from a destructor, on a session whose server went away: not kept there.)
class StatementCache {
 public:
  struct Prepared {
    Prepared(soci::session& session, std::size_t params) : st(session), bindings(params) {}
    soci::statement st;
    Bindings bindings;
    soci::row row;  // a query's columns
  };

  // Its text, and the kinds its parameters are bound as (a null as a string).
  [[nodiscard]] static std::string key(std::string_view sql, const Params& params, bool query) {
    std::string key(query ? "q" : "x");
    for (const Param& p : params) key += std::holds_alternative<std::int64_t>(p.value()) ? 'i' : 's';
    key += '\0';
    key += sql;
    return key;
  }

  [[nodiscard]] Prepared* find(const std::string& key) {
    const auto found = prepared_.find(key);
    return found == prepared_.end() ? nullptr : found->second.get();
  }
  // False when it keeps as many as it may: statements made from changing
  // text then run once, as before.
  [[nodiscard]] bool has_room() const noexcept { return prepared_.size() < kMostStatements; }
  Prepared& keep(std::string key, std::unique_ptr<Prepared> prepared) {
    return *prepared_.insert_or_assign(std::move(key), std::move(prepared)).first->second;
  }
  void drop(const std::string& key) { prepared_.erase(key); }

 private:
  static constexpr std::size_t kMostStatements = 64;
  std::unordered_map<std::string, std::unique_ptr<Prepared>> prepared_;
};

Row convert(const soci::row& row) {
  std::vector<Row::Value> values;
  values.reserve(row.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (row.get_indicator(i) == soci::i_null) {
      values.emplace_back(std::monostate{});
      continue;
    }
    switch (row.get_properties(i).get_data_type()) {
      case soci::dt_string:
      case soci::dt_xml:
        values.emplace_back(row.get<std::string>(i));
        break;
      case soci::dt_integer:
        values.emplace_back(std::int64_t(row.get<int>(i)));
        break;
      case soci::dt_long_long:
        values.emplace_back(std::int64_t(row.get<long long>(i)));
        break;
      case soci::dt_unsigned_long_long:
        values.emplace_back(std::int64_t(row.get<unsigned long long>(i)));
        break;
      case soci::dt_double:
        values.emplace_back(row.get<double>(i));
        break;
      default:
        throw DatabaseError("result column " + row.get_properties(i).get_name() + " has an unsupported type");
    }
  }
  return Row(std::move(values));
}

// SOCI's full message repeats the statement and its bound values; only the
// database's own words may travel further (they reach logs).
[[noreturn]] void rethrow_as_database_error() {
  try {
    throw;
  } catch (const soci::soci_error& e) {
    throw DatabaseError(e.get_error_message());
  }
}

class SessionConnection final : public Connection {
 public:
  // `kept`: the session's kept statements, or null to compile each statement
  // for its one run.
  explicit SessionConnection(soci::session& session, StatementCache* kept = nullptr)
      : session_(session), kept_(kept) {}

  std::int64_t execute(std::string_view sql, const Params& params = {}) override {
    if (StatementCache::Prepared* st = kept(sql, params, false)) {
      return run_kept(sql, params, false, [&] {
        st->st.execute(true);
        return st->st.get_affected_rows();
      });
    }
    try {
      soci::statement st(session_);
      Bindings bindings(params.size());
      st.alloc();
      st.prepare(std::string(sql), soci::details::st_one_time_query);
      bind(st, params, bindings);
      st.define_and_bind();
      st.execute(true);
      return st.get_affected_rows();
    } catch (const soci::soci_error&) {
      rethrow_as_database_error();
    }
  }

  std::vector<Row> query(std::string_view sql, const Params& params = {}) override {
    if (StatementCache::Prepared* st = kept(sql, params, true)) {
      return run_kept(sql, params, true, [&] {
        std::vector<Row> rows;
        for (bool got = st->st.execute(true); got; got = st->st.fetch()) rows.push_back(convert(st->row));
        return rows;
      });
    }
    try {
      std::vector<Row> rows;
      soci::row row;
      soci::statement st(session_);
      Bindings bindings(params.size());
      st.alloc();
      st.prepare(std::string(sql), soci::details::st_one_time_query);
      bind(st, params, bindings);
      st.exchange(soci::into(row));
      st.define_and_bind();
      for (bool got = st.execute(true); got; got = st.fetch()) rows.push_back(convert(row));
      return rows;
    } catch (const soci::soci_error&) {
      rethrow_as_database_error();
    }
  }

 private:
  // The kept statement for `sql`, its parameters' values in place; null when
  // statements with parameters are not kept here, or there is no room. Only
  // statements with parameters are kept: the store's own, made from fixed
  // text, while text without any (a transaction's BEGIN, a migration) is rare.
  StatementCache::Prepared* kept(std::string_view sql, const Params& params, bool query) {
    if (kept_ == nullptr || params.empty()) return nullptr;
    const std::string key = StatementCache::key(sql, params, query);
    if (StatementCache::Prepared* found = kept_->find(key)) {
      assign(params, found->bindings);
      return found;
    }
    if (!kept_->has_room()) return nullptr;
    try {
      auto prepared = std::make_unique<StatementCache::Prepared>(session_, params.size());
      prepared->st.alloc();
      prepared->st.prepare(std::string(sql), soci::details::st_repeatable_query);
      bind(prepared->st, params, prepared->bindings);
      if (query) prepared->st.exchange(soci::into(prepared->row));
      prepared->st.define_and_bind();
      return &kept_->keep(key, std::move(prepared));
    } catch (const soci::soci_error&) {
      rethrow_as_database_error();
    }
  }

  // Runs a kept statement; one that failed is not used again.
  template <class Run>
  auto run_kept(std::string_view sql, const Params& params, bool query, Run run) -> decltype(run()) {
    try {
      return run();
    } catch (const soci::soci_error&) {
      kept_->drop(StatementCache::key(sql, params, query));
      rethrow_as_database_error();
    } catch (...) {
      kept_->drop(StatementCache::key(sql, params, query));
      throw;
    }
  }

  soci::session& session_;
  StatementCache* kept_;
};

std::string sqlite_connect_string(const std::string& file, std::chrono::milliseconds busy_timeout) {
  const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(busy_timeout).count());
  return "db=\"" + file + "\" timeout=" + std::to_string(seconds);
}

// A pooled session and the statements kept on it, which go first.
struct PooledSession {
  std::unique_ptr<soci::session> session;
  std::unique_ptr<StatementCache> kept;  // SQLite's only
};

}  // namespace

struct Database::Impl {
  DatabaseOptions options;
  // The PostgreSQL URL rewritten by parse_postgres_url (holds the password).
  std::string postgres_connect_string;
  host::runtime::ThreadMutex mutex;
  std::condition_variable_any released;
  std::vector<PooledSession> idle VESK_GUARDED_BY(mutex);
  std::size_t open VESK_GUARDED_BY(mutex) = 0;  // sessions in `idle` plus those lent out
  std::atomic<std::uint64_t> writes{0};

  // Counts a write once it is over, committed or not: a count read before a query
  // that is still current after it means no write of this object came in between.
  struct WriteCount {
    std::atomic<std::uint64_t>& writes;
    ~WriteCount() { writes.fetch_add(1, std::memory_order_acq_rel); }
  };

  PooledSession connect() const {
    try {
      if (options.backend == Backend::kPostgresql) {
        auto session = std::make_unique<soci::session>(soci::postgresql, postgres_connect_string);
        // libpq prints server notices ("already exists, skipping") on stderr.
        SessionConnection(*session).execute("SET client_min_messages TO WARNING");
        return {std::move(session), nullptr};
      }
      auto session =
          std::make_unique<soci::session>(soci::sqlite3, sqlite_connect_string(options.target, options.busy_timeout));
      SessionConnection c(*session);
      // WAL lets readers work while one writer commits; NORMAL sync is durable
      // across process crashes in WAL mode and much faster than FULL.
      (void)c.query("PRAGMA journal_mode=WAL");
      c.execute("PRAGMA synchronous=NORMAL");
      c.execute("PRAGMA busy_timeout=" + std::to_string(options.busy_timeout.count()));
      return {std::move(session), std::make_unique<StatementCache>()};
    } catch (const soci::soci_error& e) {
      throw DatabaseError("cannot open the store: " + e.get_error_message());
    }
  }

  // After a failed statement: a session whose server went away stays broken,
  // so it is dropped and the next caller gets a fresh one.
  static bool still_usable(soci::session& session) {
    try {
      SessionConnection(session).execute("SELECT 1");
      return true;
    } catch (const DatabaseError&) {
      return false;
    }
  }

  class Lease {
   public:
    Lease(Impl& owner, PooledSession session) : owner_(owner), session_(std::move(session)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { owner_.give_back(std::move(session_), discard_); }
    soci::session& session() { return *session_.session; }
    SessionConnection connection() { return SessionConnection(*session_.session, session_.kept.get()); }
    // A discarded session goes with the statements kept on it.
    void discard() { discard_ = true; }

   private:
    Impl& owner_;
    PooledSession session_;
    bool discard_ = false;
  };

  Lease acquire() {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + options.acquire_timeout;
    while (idle.empty() && open >= options.pool_size) {
      if (released.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() &&
          open >= options.pool_size) {
        throw DatabaseError("no store connection became free in time");
      }
    }
    if (!idle.empty()) {
      auto session = std::move(idle.back());
      idle.pop_back();
      return Lease(*this, std::move(session));
    }
    ++open;
    lock.unlock();
    try {
      return Lease(*this, connect());
    } catch (...) {
      lock.lock();
      --open;
      released.notify_one();
      throw;
    }
  }

  void give_back(PooledSession session, bool discard) noexcept {
    const bool keep = session.session && !discard;
    std::lock_guard lock(mutex);
    if (keep) {
      idle.push_back(std::move(session));
    } else {
      --open;
    }
    released.notify_one();
  }
};

namespace {

// The store holds hashed keys, encrypted credentials and e-mail addresses:
// its directory is made 0700 and the database file 0600 whatever the umask,
// before SQLite opens it. SQLite gives its WAL, shared-memory and journal
// files the database file's mode; files an older release left readable are
// narrowed too.
void prepare_private_sqlite_file(const std::string& target) {
  const std::filesystem::path file(target);
  try {
    crypto::create_private_directory(file.parent_path());
  } catch (const std::filesystem::filesystem_error& e) {
    throw DatabaseError("cannot create the store directory " + file.parent_path().string() + ": " +
                        e.code().message());
  }
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw DatabaseError("cannot open the store file " + target + ": " + std::strerror(errno));
  const bool restricted = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  if (!restricted) throw DatabaseError("cannot restrict the store file " + target + ": " + std::strerror(errno));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::error_code ignored;  // absent companions are the normal case
    std::filesystem::permissions(target + suffix,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ignored);
  }
}

}  // namespace

Database::Database(DatabaseOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.pool_size == 0) options.pool_size = 1;
  if (options.backend == Backend::kSqlite) {
    // SOCI reads a quoted value up to the next quote and has no escape for one.
    if (options.target.find('"') != std::string::npos) {
      throw DatabaseError("the store path must not contain '\"' (check VESK_DATA_DIR)");
    }
    prepare_private_sqlite_file(options.target);
  } else {
    impl_->postgres_connect_string = parse_postgres_url(options.target).connect_string;
  }
  impl_->options = std::move(options);
  run_transaction([&](Connection& c) {
    if (impl_->options.backend == Backend::kPostgresql) {
      // Released at commit. Serialises concurrent start-ups, whose CREATE
      // statements would otherwise collide in the catalog.
      (void)c.query("SELECT 1 FROM (SELECT pg_advisory_xact_lock(:k)) AS locked", {kMigrationLockKey});
    }
    migrate(c);
  });
}

Database::~Database() = default;

std::unique_ptr<Database> Database::from_settings(const ConfigService& config) {
  DatabaseOptions options;
  const std::string url = config.get_string("VESK_DATABASE_URL");
  if (url.empty()) {
    options.backend = Backend::kSqlite;
    options.target = (crypto::data_directory(config) / "vesk.db").string();
    // SQLite admits one writer at a time; a few connections serve the readers.
    options.pool_size = 4;
    logger("store")->info("store: SQLite file {}", options.target);
  } else {
    // Refuses a URL that cannot work before anything is opened.
    const PostgresTarget target = parse_postgres_url(url);
    options.backend = Backend::kPostgresql;
    options.target = url;
    logger("store")->info("store: PostgreSQL at {}", target.description);
  }
  return std::make_unique<Database>(std::move(options));
}

Backend Database::backend() const noexcept { return impl_->options.backend; }

std::uint64_t Database::writes_finished() const noexcept { return impl_->writes.load(std::memory_order_acquire); }

// Statements run where blocking holds no carrier (see blocking.hpp).
std::int64_t Database::execute(std::string_view sql, const Params& params) {
  const Impl::WriteCount counted{impl_->writes};
  return host::runtime::run_blocking(host::runtime::Lane::store, [&] {
    auto lease = impl_->acquire();
    try {
      return lease.connection().execute(sql, params);
    } catch (const DatabaseError&) {
      if (!Impl::still_usable(lease.session())) lease.discard();
      throw;
    }
  });
}

std::vector<Row> Database::query(std::string_view sql, const Params& params) {
  return host::runtime::run_blocking(host::runtime::Lane::store, [&] {
    auto lease = impl_->acquire();
    try {
      return lease.connection().query(sql, params);
    } catch (const DatabaseError&) {
      if (!Impl::still_usable(lease.session())) lease.discard();
      throw;
    }
  });
}

void Database::run_transaction(const std::function<void(Connection&)>& body) {
  const Impl::WriteCount counted{impl_->writes};
  host::runtime::run_blocking(host::runtime::Lane::store, [&] {
    auto lease = impl_->acquire();
    SessionConnection c = lease.connection();
    try {
      c.execute(impl_->options.backend == Backend::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN");
      body(c);
      c.execute("COMMIT");
    } catch (...) {
      try {
        c.execute("ROLLBACK");
      } catch (...) {
        // The session's state is unknown: do not lend it out again.
        lease.discard();
      }
      throw;
    }
  });
}

}  // namespace vesk::host::store
