#include "sql/services/database.hpp"

#include "host/runtime/blocking.hpp"
#include "host/runtime/load_shedding.hpp"
#include "json/float_text.hpp"
#include "sql/constants.hpp"
#include "sql/services/column_value.hpp"
#include "sql/services/held_bytes.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// SOCI opens the connection; statements run on the drivers' own interfaces,
// because SOCI can neither read rows one at a time, nor wait for a statement
// without blocking (so it could be cancelled), nor keep PostgreSQL to one
// statement (its one-time queries use the simple protocol). Every value is
// read as the database's exact text, and each column carries its type.

namespace vesk::sql::services {
namespace {

using Clock = std::chrono::steady_clock;

// MySQL client errors that mean the connection itself broke.
constexpr unsigned int kMysqlServerGone = 2006;
constexpr unsigned int kMysqlServerLost = 2013;

// How often a waiting call looks at its deadline and its client.
constexpr std::chrono::milliseconds kWaitSlice{100};
// How many streamed rows pass between looks at the deadline and the client.
constexpr std::size_t kRowsBetweenChecks = 1024;
// A statement message from this size on grows libpq's output buffer past
// what the allocator maps apart (count_postgres_message).
constexpr std::size_t kLargeMessageBytes = std::size_t{1} << 20;

// PostgreSQL type ids of bound numbers.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

// libpq prints server notices on stderr by default; a caller's statement may
// raise any number of them.
void ignore_notice(void*, const char*) {}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The class of a failed connect, in our words. The driver's text may quote
// whatever the remote side sent (a web server's banner, another service's
// greeting), so it is only looked at, never repeated.
std::string postgres_connect_failure(const std::string& text) {
  if (contains(text, "invalid response") || contains(text, "unexpected") || contains(text, "expected")) {
    return "the server did not answer as a PostgreSQL server";
  }
  if (contains(text, "Connection refused")) return "connection refused";
  if (contains(text, "timeout expired") || contains(text, "timed out")) return "timed out";
  if (contains(text, "No route to host") || contains(text, "Network is unreachable")) return "network unreachable";
  if (contains(text, "could not translate host name")) return "host name not found";
  if (contains(text, "authentication") || contains(text, "pg_hba.conf") || contains(text, "does not exist") ||
      contains(text, "password") || contains(text, "permission denied")) {
    return "the server refused the login (user name, password or database name)";
  }
  if (contains(text, "SSL") || contains(text, "GSS")) return "the encrypted connection could not be set up";
  return "the server did not answer as a PostgreSQL server";
}

std::string mysql_connect_failure(const soci::soci_error& e) {
  const auto* error = dynamic_cast<const soci::mysql_soci_error*>(&e);
  const unsigned int code = error != nullptr ? error->err_num_ : 0;
  const std::string text = e.get_error_message();
  switch (code) {
    case 1044:
    case 1045:
    case 1049:
    case 1698:
      return "the server refused the login (user name, password or database name)";
    case 2005:
      return "host name not found";
    case 2026:
      return "the encrypted connection could not be set up";
    case 2002:
    case 2003:
      // The client library's errno here is often that of its own
      // non-blocking connect, which cannot tell refused from unreachable.
      if (contains(text, "(110)")) return "timed out";
      return "connection refused or network unreachable";
    default:
      if (contains(text, "timeout") || contains(text, "(110)")) return "timed out";
      return "the server did not answer as a MySQL server";
  }
}

ColumnKind postgres_kind(Oid type) {
  switch (type) {
    case 16:  // bool
      return ColumnKind::kBoolean;
    case 17:  // bytea
      return ColumnKind::kHexBytes;
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
    case 26:  // oid
      return ColumnKind::kInteger;
    case 700:  // float4
    case 701:  // float8
      return ColumnKind::kFloat;
    case 1700:  // numeric
      return ColumnKind::kDecimal;
    case 1082:  // date
      return ColumnKind::kDate;
    case 1083:  // time
    case 1266:  // timetz
      return ColumnKind::kTime;
    case 1114:  // timestamp
    case 1184:  // timestamptz
      return ColumnKind::kTimestamp;
    case 114:   // json
    case 3802:  // jsonb
      return ColumnKind::kJson;
    default:
      return ColumnKind::kText;
  }
}

ColumnKind mysql_kind(const MYSQL_FIELD& field) {
  const bool is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  // Character set 63 marks binary strings.
  const bool binary = field.charsetnr == 63;
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return is_unsigned ? ColumnKind::kUnsigned : ColumnKind::kInteger;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kFloat;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnKind::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kDate;
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return ColumnKind::kTime;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColumnKind::kTimestamp;
    case MYSQL_TYPE_JSON:
      return ColumnKind::kJson;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColumnKind::kBytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VARCHAR:
      return binary ? ColumnKind::kBytes : ColumnKind::kText;
    default:
      return ColumnKind::kText;
  }
}

const json::Value& variable(const json::Object* variables, const std::string& name) {
  const json::Value* value = variables != nullptr ? variables->if_contains(name) : nullptr;
  if (value == nullptr) {
    throw DatabaseError(DatabaseError::Kind::kRejected, "no value was given for the variable :" + name);
  }
  return *value;
}

// A double as a literal both databases read back as the same double: with an
// exponent, since MySQL reads "0.1" as an exact DECIMAL.
std::string float_literal(double value) {
  std::string text = json::python_float(value);
  if (text.find_first_of("eE") == std::string::npos) text += "e0";
  return text;
}

// Counts `bytes` more in `held` for a statement under way, its copies or
// its rows, or refuses them. They are the growth of a request already
// admitted, whose key's share was weighed when it was let in: weighed
// against the total alone (MemoryBudget::grow_admitted_work), as its
// parse is. A share would refuse a statement with a large value whenever
// another key's body waits for room, and with a few keys sending large
// values each would refuse the others' in a loop, none ever served.
void grow_admitted(host::runtime::Permit& held, std::size_t bytes) {
  try {
    host::runtime::MemoryBudget::grow_admitted_work(held, bytes);
  } catch (const host::runtime::WorkRefused& refused) {
    // The statement's error: busy, or never fits at all.
    throw DatabaseError(refused.reason() == host::runtime::StopReason::memory_never_fits
                            ? DatabaseError::Kind::kTooLarge
                            : DatabaseError::Kind::kOverBudget,
                        refused.what());
  }
}

// The copies of a statement counted under the owner of the request's rows
// (`held`; none: counted nowhere).
host::runtime::Permit count_statement_copies(std::size_t bytes, const host::runtime::Permit* held) {
  if (held == nullptr) return {};
  host::runtime::Permit sending(host::runtime::HeldFor::sql_result, held->owner());
  grow_admitted(sending, bytes);
  return sending;
}

// Rows become the answer one at a time, counted in the memory they hold: a
// row of small values takes many times the bytes of its JSON text (a table
// per row, each column name again, the allocator's own share), and it is the
// memory that must stay within the limit. The answer's text is written from
// the rows while they are still held, so the budget counts each row's text
// beside it as it comes: a statement whose rows and text together would pass
// the budget (grow_admitted) is refused while it reads, rather than its text
// being counted past the budget once the rows are all in.
//
// The rows live in memory of their own, made in large blocks and given back
// whole when the answer is written and the rows go: the many small blocks of
// a large result, freed, would otherwise leave holes among the small blocks
// still held beside them, whose pages no decay gives back while any block on
// them lives.
class RowCollector {
 public:
  RowCollector(std::size_t limit, host::runtime::Permit* held)
      : limit_(limit),
        held_(held),
        storage_(boost::json::make_shared_resource<boost::json::monotonic_resource>(kFirstBlockBytes)),
        rows_(std::in_place, storage_) {}

  // Where a row is made, so that it moves into the rows without a copy.
  [[nodiscard]] const boost::json::storage_ptr& storage() const noexcept { return storage_; }

  void add(json::Object row) {
    rows_bytes_ += held_bytes(row);
    text_bytes_ += text_bytes(row) + (rows_->empty() ? 0 : 1);  // and a comma before it
    rows_->emplace_back(std::move(row));
    const std::size_t total = rows_bytes_ + array_bytes(rows_->capacity());
    if (total > limit_) {
      drop_rows();
      host::runtime::shedding_point(host::runtime::ShedAt::sql_answer_bytes).count_refusal();
      throw DatabaseError(DatabaseError::Kind::kTooLarge,
                          "The query's answer is larger than the limit of " + std::to_string(limit_) + " bytes (" +
                              std::string(kMaxResultBytesSetting) +
                              "). Narrow the query: select only the columns you need, add a WHERE condition, "
                              "or page through the rows with LIMIT and OFFSET.");
    }
    // The tables the rows outgrew stay in their memory until the rows go:
    // together about as large as the one they grew into.
    const std::size_t counted = total + array_bytes(rows_->capacity()) + text_bytes_;
    if (held_ != nullptr && counted > held_->bytes()) {
      try {
        grow_admitted(*held_, counted - held_->bytes());
      } catch (const DatabaseError&) {
        drop_rows();
        throw;
      }
    }
  }
  json::Value take() { return rows_ ? json::Value(std::move(*rows_)) : json::Value(json::Array()); }

 private:
  // Small enough that a short result costs little; the blocks after it
  // double, and from the allocator's mapping threshold on each is mapped
  // apart and unmapped when the rows go.
  static constexpr std::size_t kFirstBlockBytes = 64 * 1024;

  std::size_t limit_;
  host::runtime::Permit* held_;
  boost::json::storage_ptr storage_;
  std::size_t rows_bytes_ = 0;
  std::size_t text_bytes_ = 2;  // the brackets
  std::optional<json::Array> rows_;

  // A refused result's rows go at once, and their memory with them.
  void drop_rows() noexcept {
    rows_.reset();
    storage_ = {};
  }
};

json::Value affected(std::int64_t count) {
  json::Object out;
  out["affected_rows"] = count;
  return out;
}

// Why a wait ended early.
struct Interrupted {
  DatabaseError::Kind kind;
};

bool requester_left(const CallLimits& limits) { return limits.requester && limits.requester->stopped(); }

// Waits until `fd` is ready for `events` (returns the ready ones), checking the
// deadline and the requester every slice.
short wait_for(int fd, short events, const CallLimits& limits) {
  while (true) {
    const auto now = Clock::now();
    if (now >= limits.deadline) throw Interrupted{DatabaseError::Kind::kTimedOut};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now);
    if (limits.requester) left = limits.requester->deadline().cap(left, now);
    pollfd p{fd, events, 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), kWaitSlice).count()) + 1);
    if (ready > 0) return p.revents;
    if (requester_left(limits)) throw Interrupted{DatabaseError::Kind::kClientGone};
  }
}

// Rows that keep coming never leave a wait idle, so the deadline and the
// requester are also looked at every so many rows.
void check_between_rows(const CallLimits& limits, std::size_t rows) {
  if (rows % kRowsBetweenChecks != 0) return;
  if (Clock::now() >= limits.deadline) throw Interrupted{DatabaseError::Kind::kTimedOut};
  if (requester_left(limits)) throw Interrupted{DatabaseError::Kind::kClientGone};
}

// A statement in PostgreSQL's numbered form with its values: each variable
// name becomes one numbered parameter, however often it is used.
struct PostgresParameters {
  // The statement: the caller's own text when it has no variables (a large
  // one is not copied again to be sent), else `numbered`.
  const char* text = nullptr;
  std::string numbered;
  std::vector<std::string> texts;   // the values' text made here: numbers, booleans, JSON
  std::vector<const char*> values;  // into texts, or a text value's own; null for a JSON null
  std::vector<Oid> types;           // 0: untyped
};

// Numbers and booleans are typed, so they come back as what they were; text
// stays untyped, so the database reads it as whatever its place needs.
void bind_postgres_value(const json::Value& value, std::string& text, Oid& type) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return;
    case boost::json::kind::bool_:
      text = value.get_bool() ? "true" : "false";
      type = kBoolOid;
      return;
    case boost::json::kind::int64:
      text = std::to_string(value.get_int64());
      type = kInt8Oid;
      return;
    case boost::json::kind::uint64:
      text = std::to_string(value.get_uint64());
      type = kNumericOid;
      return;
    case boost::json::kind::double_:
      text = json::python_float(value.get_double());
      type = kFloat8Oid;
      return;
    case boost::json::kind::string:
      return;  // sent from the value itself (postgres_parameters)
    case boost::json::kind::array:
    case boost::json::kind::object:
      text = json::dump(value);
      return;
  }
}

PostgresParameters postgres_parameters(const StatementText& statement, const json::Object* variables) {
  PostgresParameters out;
  out.text = statement.whole_text();
  if (out.text != nullptr) return out;
  out.numbered = statement.pieces[0];
  std::map<std::string, int> numbers;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < statement.names.size(); ++i) {
    auto [it, added] = numbers.try_emplace(statement.names[i], static_cast<int>(names.size()) + 1);
    if (added) names.push_back(statement.names[i]);
    out.numbered += "$";
    out.numbered += std::to_string(it->second);
    out.numbered += statement.pieces[i + 1];
  }
  out.text = out.numbered.c_str();
  out.texts.resize(names.size());
  out.values.assign(names.size(), nullptr);
  out.types.assign(names.size(), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const json::Value& value = variable(variables, names[i]);
    if (value.is_null()) continue;
    // A text value goes as it is held (NUL-ended, and holding no other NUL:
    // check_exact): it may be as large as the body it came in.
    if (value.is_string()) {
      out.values[i] = value.get_string().c_str();
      continue;
    }
    bind_postgres_value(value, out.texts[i], out.types[i]);
    out.values[i] = out.texts[i].c_str();
  }
  return out;
}

// What the results of one statement gave so far: its rows (or the count of
// rows it changed), or its first error, after which later results are read
// and dropped.
struct PostgresOutcome {
  explicit PostgresOutcome(const CallLimits& limits) : rows(limits.max_result_bytes, limits.held) {}
  RowCollector rows;
  std::vector<std::pair<std::string, ColumnKind>> labels;
  std::optional<json::Value> answer;
  std::optional<std::string> error;
  std::size_t results = 0;
};

}  // namespace

struct DatabaseConnection::Impl {
  Backend backend = Backend::kPostgresql;
  std::string connect_string;  // MySQL: for the second connection that cancels
  SqlSettings settings;
  std::unique_ptr<soci::session> session;
  bool reusable = true;

  PGconn* postgres() const { return static_cast<soci::postgresql_session_backend*>(session->get_backend())->conn_; }
  MYSQL* mysql() const { return static_cast<soci::mysql_session_backend*>(session->get_backend())->conn_; }

  // ---- session set-up ----

  void setup_mysql() {
    MYSQL* m = mysql();
    // A server may ask the client for any of its files in answer to any
    // statement (LOAD DATA LOCAL); the client library allows that by default.
    unsigned int off = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
    // MariaDB limits statements in seconds, MySQL (SELECT only) in
    // milliseconds; our own deadline covers the rest.
    const auto seconds = settings.statement_timeout.count();
    const std::string limits[] = {
        "SET SESSION autocommit = 1, max_statement_time = " + std::to_string(seconds),
        "SET SESSION autocommit = 1, max_execution_time = " + std::to_string(seconds * 1000),
        "SET SESSION autocommit = 1",
    };
    for (const auto& statement : limits) {
      if (mysql_real_query(m, statement.data(), statement.size()) == 0) return;
      if (broken_mysql(mysql_errno(m))) break;
    }
    throw DatabaseError(DatabaseError::Kind::kUnreachable, trimmed(mysql_error(m)));
  }

  static bool broken_mysql(unsigned int code) { return code == kMysqlServerGone || code == kMysqlServerLost; }

  // ---- cancelling ----

  void cancel() noexcept {
    reusable = false;
    if (backend == Backend::kPostgresql) {
      if (PGcancel* handle = PQgetCancel(postgres())) {
        char error[256];
        (void)PQcancel(handle, error, sizeof error);
        PQfreeCancel(handle);
      }
      return;
    }
    // MySQL cancels from a second connection of the same login. The whole
    // session goes: a statement blocked writing rows to us outlives a KILL
    // QUERY until the server's write timeout.
    try {
      soci::session killer(soci::mysql, connect_string);
      const std::string kill = "KILL CONNECTION " + std::to_string(mysql_thread_id(mysql()));
      MYSQL* k = static_cast<soci::mysql_session_backend*>(killer.get_backend())->conn_;
      (void)mysql_real_query(k, kill.data(), kill.size());
    } catch (...) {
      // The server's own limit still ends the statement.
    }
  }

  [[noreturn]] void interrupted(DatabaseError::Kind kind) {
    cancel();
    if (kind == DatabaseError::Kind::kTimedOut) {
      throw DatabaseError(kind, "the statement ran longer than " + std::to_string(settings.statement_timeout.count()) +
                                    " seconds and was cancelled");
    }
    throw DatabaseError(kind, "the caller went away; the statement was cancelled");
  }

  // ---- PostgreSQL ----

  [[noreturn]] void postgres_failed(const char* fallback) {
    PGconn* conn = postgres();
    const bool gone = PQstatus(conn) != CONNECTION_OK;
    reusable = false;
    std::string text = trimmed(PQerrorMessage(conn));
    if (text.empty()) text = fallback;
    throw DatabaseError(gone ? DatabaseError::Kind::kUnreachable : DatabaseError::Kind::kRejected, text);
  }

  // libpq copies a statement twice while it runs: its whole message (the
  // statement and its values) goes into the output buffer before any of it
  // is sent, a buffer that grows by doubling and is never made smaller
  // again, and the statement's text is kept beside it until its result is
  // read. Those copies, and the numbered statement and values' text made
  // here to send it, count against the budget beside the caller's own until
  // the statement has run, and a connection whose buffer grew past
  // kLargeMessageBytes is not pooled: closing it gives the buffer back,
  // where pooling it would keep it for as long as the connection lives,
  // counted by nobody.
  host::runtime::Permit count_postgres_message(const PostgresParameters& parameters, const CallLimits& limits) {
    const std::size_t text_bytes = std::strlen(parameters.text);
    std::size_t bytes = text_bytes;
    for (const char* value : parameters.values) bytes += value != nullptr ? std::strlen(value) : 0;
    if (bytes < kLargeMessageBytes) return {};
    std::size_t made_here = parameters.numbered.size();
    for (const std::string& text : parameters.texts) made_here += text.size();
    // The buffer's room past the message is never written, so never resident.
    host::runtime::Permit counted = count_statement_copies(bytes + text_bytes + made_here, limits.held);
    // Once it is sure to be sent: a statement refused here grew no buffer.
    reusable = false;
    return counted;
  }

  json::Value execute_postgres(const StatementText& statement, const json::Object* variables,
                               const CallLimits& limits) {
    PGconn* conn = postgres();
    const PostgresParameters parameters = postgres_parameters(statement, variables);
    host::runtime::Permit sending = count_postgres_message(parameters, limits);
    // The extended protocol carries exactly one statement.
    if (PQsendQueryParams(conn, parameters.text, static_cast<int>(parameters.values.size()),
                          parameters.types.data(), parameters.values.data(), nullptr, nullptr, 0) == 0) {
      postgres_failed("the statement could not be sent");
    }
    PQsetSingleRowMode(conn);
    PostgresOutcome outcome(limits);
    try {
      while (PGresult* result = next_postgres_result(limits)) take_postgres_result(result, outcome, limits);
    } catch (const Interrupted& stop) {
      interrupted(stop.kind);
    } catch (const DatabaseError& e) {
      if (e.kind() == DatabaseError::Kind::kTooLarge || e.kind() == DatabaseError::Kind::kOverBudget) cancel();
      throw;
    }
    return finish_postgres_statement(outcome);
  }

  // The statement's next result once it has come, waiting on the socket
  // meanwhile; null once there are no more.
  PGresult* next_postgres_result(const CallLimits& limits) {
    PGconn* conn = postgres();
    while (PQisBusy(conn) != 0) {
      (void)wait_for(PQsocket(conn), POLLIN, limits);
      if (PQconsumeInput(conn) == 0) postgres_failed("the connection to the database broke");
    }
    return PQgetResult(conn);
  }

  // Adds one result (a batch of rows, the count of rows changed, or an
  // error) to `outcome`, and frees it.
  void take_postgres_result(PGresult* taken, PostgresOutcome& outcome, const CallLimits& limits) {
    const std::unique_ptr<PGresult, void (*)(PGresult*)> result(taken, &PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      // The copy would wait for data from us, or send its rows outside
      // any result; the session is stuck in it, so it is cancelled.
      cancel();
      throw DatabaseError(DatabaseError::Kind::kRejected,
                          "COPY to or from the client is not supported; use INSERT or SELECT");
    }
    check_between_rows(limits, ++outcome.results);
    if ((status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) && !outcome.error) {
      add_postgres_rows(result.get(), outcome);
      if (status == PGRES_TUPLES_OK) outcome.answer = outcome.rows.take();
    } else if (status == PGRES_COMMAND_OK && !outcome.error) {
      const char* count = PQcmdTuples(result.get());
      outcome.answer = affected(*count == '\0' ? 0 : std::strtoll(count, nullptr, 10));
    } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      const char* message = PQresultErrorMessage(result.get());
      if (!outcome.error) {
        outcome.error = trimmed(message != nullptr && *message != '\0' ? message : PQresStatus(status));
      }
    }
  }

  static void add_postgres_rows(const PGresult* result, PostgresOutcome& outcome) {
    auto& labels = outcome.labels;
    if (labels.empty()) {
      for (int c = 0; c < PQnfields(result); ++c) {
        labels.emplace_back(PQfname(result, c), postgres_kind(PQftype(result, c)));
      }
    }
    for (int r = 0; r < PQntuples(result); ++r) {
      json::Object row(outcome.rows.storage());
      row.reserve(labels.size());
      for (int c = 0; c < static_cast<int>(labels.size()); ++c) {
        row[labels[c].first] =
            PQgetisnull(result, r, c)
                ? json::Value(nullptr)
                : column_value(labels[c].second, std::string_view(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
      }
      outcome.rows.add(std::move(row));
    }
  }

  // The statement's answer once every result was read: its rows or count,
  // or its first error; an open transaction ends either way.
  json::Value finish_postgres_statement(PostgresOutcome& outcome) {
    if (PQstatus(postgres()) != CONNECTION_OK) {
      reusable = false;
      throw DatabaseError(DatabaseError::Kind::kUnreachable,
                          outcome.error.value_or("the connection to the database broke"));
    }
    finish_postgres_transaction();
    if (outcome.error) throw DatabaseError(DatabaseError::Kind::kRejected, *outcome.error);
    return outcome.answer ? std::move(*outcome.answer) : affected(0);
  }

  void run_postgres(const char* command) {
    PGresult* result = PQexec(postgres(), command);
    const bool ok = result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (!ok) postgres_failed("the transaction could not be ended");
  }

  // A statement that opened a transaction (BEGIN) would otherwise be rolled
  // back when the connection closes, or leak into the next pooled call.
  void finish_postgres_transaction() {
    const auto status = PQtransactionStatus(postgres());
    if (status == PQTRANS_INTRANS) run_postgres("COMMIT");
    if (status == PQTRANS_INERROR) run_postgres("ROLLBACK");
  }

  // ---- MySQL / MariaDB ----

  [[noreturn]] void mysql_failed() {
    MYSQL* m = mysql();
    const unsigned int code = mysql_errno(m);
    const bool gone = broken_mysql(code);
    reusable = false;
    std::string text = trimmed(mysql_error(m));
    if (text.empty()) text = "the connection to the database broke";
    throw DatabaseError(gone ? DatabaseError::Kind::kUnreachable : DatabaseError::Kind::kRejected, text);
  }

  // What mysql_statement writes at least: the pieces, and each text value
  // once (escaped and quoted, it takes more).
  static std::size_t mysql_statement_bytes_at_least(const StatementText& statement, const json::Object* variables) {
    std::size_t bytes = 0;
    for (const std::string_view piece : statement.pieces) bytes += piece.size();
    for (const std::string& name : statement.names) {
      const json::Value& value = variable(variables, name);
      if (value.is_string()) bytes += value.get_string().size();
    }
    return bytes;
  }

  std::string mysql_statement(const StatementText& statement, const json::Object* variables) {
    // MySQL's text protocol takes values as literals; each is written so the
    // server reads back exactly the JSON value.
    MYSQL* m = mysql();
    std::string text(statement.pieces[0]);
    for (std::size_t i = 0; i < statement.names.size(); ++i) {
      const json::Value& value = variable(variables, statement.names[i]);
      std::string literal;
      switch (value.kind()) {
        case boost::json::kind::null:
          literal = "NULL";
          break;
        case boost::json::kind::bool_:
          literal = value.get_bool() ? "TRUE" : "FALSE";
          break;
        case boost::json::kind::int64:
          literal = std::to_string(value.get_int64());
          break;
        case boost::json::kind::uint64:
          literal = std::to_string(value.get_uint64());
          break;
        case boost::json::kind::double_:
          literal = float_literal(value.get_double());
          break;
        case boost::json::kind::string:
        case boost::json::kind::array:
        case boost::json::kind::object: {
          // A text value is escaped from where it is held, into the literal's own room.
          const std::string dumped = value.is_string() ? std::string() : json::dump(value);
          const std::string_view raw = value.is_string() ? std::string_view(value.get_string()) : dumped;
          literal.assign(raw.size() * 2 + 2, '\0');
          literal[0] = '\'';
          // Escapes by the connection's character set and SQL mode.
          literal.resize(1 + mysql_real_escape_string(m, literal.data() + 1, raw.data(), raw.size()));
          literal.push_back('\'');
          break;
        }
      }
      // "5-:a" with a = -7 must not read as "5--7".
      if (!literal.empty() && literal[0] == '-') literal = "(" + literal + ")";
      text += literal;
      text += statement.pieces[i + 1];
    }
    return text;
  }

  // Drives one non-blocking client call to its end.
  template <class Start, class Continue>
  void drive_mysql(const CallLimits& limits, Start start, Continue resume) {
    int status = start();
    while (status != 0) {
      short events = 0;
      if ((status & MYSQL_WAIT_READ) != 0) events |= POLLIN;
      if ((status & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
      if ((status & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
      const short ready = wait_for(mysql_get_socket(mysql()), events, limits);
      int happened = 0;
      if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) happened |= MYSQL_WAIT_READ;
      if ((ready & POLLOUT) != 0) happened |= MYSQL_WAIT_WRITE;
      if ((ready & POLLPRI) != 0) happened |= MYSQL_WAIT_EXCEPT;
      status = resume(happened);
    }
  }

  json::Value execute_mysql(const StatementText& statement, const json::Object* variables, const CallLimits& limits) {
    MYSQL* m = mysql();
    // A statement with no variables is sent as the caller wrote it, not copied;
    // one with them is written out whole with its values, a copy counted
    // while it runs once it is large: counted for what it takes at least
    // before it is made, then for what it came to.
    const bool bound = !statement.names.empty();
    host::runtime::Permit sending;
    if (const std::size_t at_least = bound ? mysql_statement_bytes_at_least(statement, variables) : 0;
        at_least >= kLargeMessageBytes) {
      sending = count_statement_copies(at_least, limits.held);
    }
    const std::string with_values = bound ? mysql_statement(statement, variables) : std::string();
    const std::string_view text = bound ? std::string_view(with_values) : statement.pieces[0];
    if (limits.held != nullptr && with_values.size() >= kLargeMessageBytes && with_values.size() > sending.bytes()) {
      if (sending.bytes() == 0) {
        sending = count_statement_copies(with_values.size(), limits.held);
      } else {
        grow_admitted(sending, with_values.size() - sending.bytes());
      }
    }
    try {
      int failed = 0;
      drive_mysql(
          limits, [&] { return mysql_real_query_start(&failed, m, text.data(), text.size()); },
          [&](int happened) { return mysql_real_query_cont(&failed, m, happened); });
      if (failed != 0) {
        finish_mysql_transaction();
        mysql_failed();
      }
      json::Value answer;
      if (mysql_field_count(m) == 0) {
        answer = affected(static_cast<std::int64_t>(mysql_affected_rows(m)));
      } else {
        answer = read_mysql_rows(limits);
      }
      // A procedure's further row sets are not read; the session cannot serve
      // another statement before they are, so it is closed instead.
      if (mysql_more_results(m)) reusable = false;
      if (reusable) finish_mysql_transaction();
      return answer;
    } catch (const Interrupted& stop) {
      interrupted(stop.kind);
    }
  }

  json::Value read_mysql_rows(const CallLimits& limits) {
    MYSQL* m = mysql();
    MYSQL_RES* result = mysql_use_result(m);
    if (result == nullptr) mysql_failed();
    // Until every row is read the connection serves nothing else, and freeing
    // the result would read them all: a call that stops early cancels instead.
    bool complete = false;
    try {
      const unsigned int columns = mysql_num_fields(result);
      const MYSQL_FIELD* fields = mysql_fetch_fields(result);
      std::vector<std::pair<std::string, ColumnKind>> labels;
      labels.reserve(columns);
      for (unsigned int c = 0; c < columns; ++c) {
        labels.emplace_back(std::string(fields[c].name, fields[c].name_length), mysql_kind(fields[c]));
      }
      RowCollector rows(limits.max_result_bytes, limits.held);
      std::size_t fetched = 0;
      while (true) {
        MYSQL_ROW values = nullptr;
        drive_mysql(
            limits, [&] { return mysql_fetch_row_start(&values, result); },
            [&](int happened) { return mysql_fetch_row_cont(&values, result, happened); });
        if (values == nullptr) break;
        check_between_rows(limits, ++fetched);
        const unsigned long* lengths = mysql_fetch_lengths(result);
        json::Object row(rows.storage());
        row.reserve(columns);
        for (unsigned int c = 0; c < columns; ++c) {
          row[labels[c].first] = values[c] == nullptr
                                     ? json::Value(nullptr)
                                     : column_value(labels[c].second, std::string_view(values[c], lengths[c]));
        }
        rows.add(std::move(row));
      }
      complete = true;
      const unsigned int code = mysql_errno(m);
      if (code != 0) {
        reusable = false;
        mysql_free_result(result);
        throw DatabaseError(broken_mysql(code) ? DatabaseError::Kind::kUnreachable : DatabaseError::Kind::kRejected,
                            trimmed(mysql_error(m)));
      }
      mysql_free_result(result);
      return rows.take();
    } catch (const DatabaseError& e) {
      if (!complete) {
        cancel();
        // The rest of the rows stay unread on a connection that is closed.
        mysql_free_result_unread(result);
      }
      throw;
    } catch (const Interrupted&) {
      mysql_free_result_unread(result);
      throw;
    }
  }

  // Frees a result without reading its remaining rows: the connection is
  // closed first, so there is nothing left to read.
  void mysql_free_result_unread(MYSQL_RES* result) {
    reusable = false;
    ::shutdown(mysql_get_socket(mysql()), SHUT_RDWR);
    mysql_free_result(result);
  }

  void finish_mysql_transaction() {
    MYSQL* m = mysql();
    if ((m->server_status & SERVER_STATUS_IN_TRANS) == 0) return;
    if (mysql_commit(m) != 0) mysql_failed();
  }
};

DatabaseConnection::DatabaseConnection(const ConnectionTarget& target, const SqlSettings& settings)
    : impl_(std::make_unique<Impl>()) {
  // Connecting, statements and resets wait on the database server: a fiber
  // has them done off its carrier (see blocking.hpp).
  host::runtime::run_blocking(host::runtime::Lane::sql, [&] {
    impl_->backend = target.backend;
    impl_->settings = settings;
    impl_->connect_string = soci_connect_string(target, settings.connect_timeout, settings.statement_timeout);
    try {
      if (target.backend == Backend::kPostgresql) {
        impl_->session = std::make_unique<soci::session>(soci::postgresql, impl_->connect_string);
      } else {
        impl_->session = std::make_unique<soci::session>(soci::mysql, impl_->connect_string);
      }
    } catch (const soci::soci_error& e) {
      const std::string cause = target.backend == Backend::kPostgresql
                                    ? postgres_connect_failure(e.get_error_message())
                                    : mysql_connect_failure(e);
      throw DatabaseError(DatabaseError::Kind::kUnreachable, "could not connect to the database server: " + cause);
    }
    if (target.backend == Backend::kPostgresql) {
      PQsetNoticeProcessor(impl_->postgres(), ignore_notice, nullptr);
      // Only MySQL's cancel needs the login again.
      impl_->connect_string.clear();
    } else {
      impl_->setup_mysql();
      // Statements run without blocking, so a call can stop waiting for one.
      mysql_options(impl_->mysql(), MYSQL_OPT_NONBLOCK, nullptr);
    }
  });
}

DatabaseConnection::~DatabaseConnection() = default;

json::Value DatabaseConnection::execute(const StatementText& statement, const json::Object* variables,
                                        const CallLimits& limits) {
  if (!impl_->reusable) throw DatabaseError(DatabaseError::Kind::kUnreachable, "the connection is closed");
  try {
    return host::runtime::run_blocking(host::runtime::Lane::sql, [&] {
      if (impl_->backend == Backend::kPostgresql) return impl_->execute_postgres(statement, variables, limits);
      return impl_->execute_mysql(statement, variables, limits);
    });
  } catch (const DatabaseError& e) {
    // Cancelled for the requester: the call ends as its requester did (hung
    // up, or out of its time), not as a failed statement.
    if (e.kind() == DatabaseError::Kind::kClientGone && limits.requester) {
      host::runtime::throw_requester_stopped(*limits.requester);
    }
    throw;
  }
}

bool DatabaseConnection::reusable() const noexcept { return impl_->reusable; }

bool DatabaseConnection::reset() noexcept {
  if (!impl_->reusable) return false;
  try {
    return host::runtime::run_blocking(host::runtime::Lane::sql, [&] {
      if (impl_->backend == Backend::kPostgresql) {
        // Drops temporary tables, prepared statements, cursors, advisory locks,
        // listeners and every SET; the startup settings (time limit, date and
        // byte forms) come back, since they are the session's defaults.
        PGconn* conn = impl_->postgres();
        if (PQtransactionStatus(conn) != PQTRANS_IDLE) return impl_->reusable = false;
        impl_->run_postgres("DISCARD ALL");
        return true;
      }
      if (mysql_reset_connection(impl_->mysql()) != 0) return impl_->reusable = false;
      impl_->setup_mysql();
      return true;
    });
  } catch (...) {
    return impl_->reusable = false;
  }
}

bool DatabaseConnection::idle_and_open() const noexcept {
  if (!impl_->reusable) return false;
  const int fd = impl_->backend == Backend::kPostgresql ? PQsocket(impl_->postgres())
                                                        : static_cast<int>(mysql_get_socket(impl_->mysql()));
  if (fd < 0) return false;
  // An idle session hears nothing from its server unless the server ends it.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace vesk::sql::services
