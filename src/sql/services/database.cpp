#include "sql/services/database.hpp"

#include "json/float_text.hpp"
#include "sql/services/column_value.hpp"

#include <soci/mysql/soci-mysql.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

// SOCI's dynamic rows read NUMERIC as a double and cannot tell bytes from text,
// so results are read from the driver's own result, where every value is the
// database's exact text and each column carries its type. SOCI still does the
// connecting, the ":name" binding and the execution.

namespace vesk::sql::services {
namespace {

// MySQL client errors that mean the connection itself broke.
constexpr unsigned int kMysqlServerGone = 2006;
constexpr unsigned int kMysqlServerLost = 2013;

// The driver's words only: SOCI's what() adds the statement and its bound
// values, which may be secrets.
std::string message_of(const soci::soci_error& e) {
  std::string text = e.get_error_message();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

// libpq prints server notices on stderr by default; a caller's statement may
// raise any number of them.
void ignore_notice(void*, const char*) {}

// Bound values must stay where they are while the statement runs: SOCI keeps
// references to them.
struct Bindings {
  std::deque<std::string> texts;
  std::deque<long long> integers;
  std::deque<unsigned long long> unsigned_integers;
  std::deque<soci::indicator> indicators;
};

void bind_variable(soci::statement& st, Bindings& b, Backend backend, const std::string& name,
                   const json::Value& value) {
  auto& indicator = b.indicators.emplace_back(soci::i_ok);
  switch (value.kind()) {
    case boost::json::kind::null:
      indicator = soci::i_null;
      st.exchange(soci::use(b.texts.emplace_back(), indicator, name));
      return;
    case boost::json::kind::bool_:
      // PostgreSQL infers the parameter's type from its use, and reads "true";
      // MySQL has no boolean type beyond 1 and 0.
      if (backend == Backend::kPostgresql) {
        st.exchange(soci::use(b.texts.emplace_back(value.get_bool() ? "true" : "false"), indicator, name));
      } else {
        st.exchange(soci::use(b.integers.emplace_back(value.get_bool() ? 1 : 0), indicator, name));
      }
      return;
    case boost::json::kind::int64:
      st.exchange(soci::use(b.integers.emplace_back(value.get_int64()), indicator, name));
      return;
    case boost::json::kind::uint64:
      st.exchange(soci::use(b.unsigned_integers.emplace_back(value.get_uint64()), indicator, name));
      return;
    case boost::json::kind::double_:
      // The shortest text that reads back as the same double (SOCI would
      // write twenty digits: 0.1 as 0.10000000000000000555).
      st.exchange(soci::use(b.texts.emplace_back(json::python_float(value.get_double())), indicator, name));
      return;
    case boost::json::kind::string:
      st.exchange(soci::use(b.texts.emplace_back(value.get_string()), indicator, name));
      return;
    case boost::json::kind::array:
    case boost::json::kind::object:
      st.exchange(soci::use(b.texts.emplace_back(json::dump(value)), indicator, name));
      return;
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

json::Value affected_rows(soci::statement& st) {
  json::Object out;
  out["affected_rows"] = st.get_affected_rows();
  return out;
}

json::Value read_postgres(soci::statement& st) {
  const PGresult* result = static_cast<soci::postgresql_statement_backend*>(st.get_backend())->result_;
  if (result == nullptr || PQresultStatus(result) != PGRES_TUPLES_OK) return affected_rows(st);
  const int columns = PQnfields(result);
  const int count = PQntuples(result);
  std::vector<std::pair<std::string, ColumnKind>> labels;
  labels.reserve(columns);
  for (int c = 0; c < columns; ++c) labels.emplace_back(PQfname(result, c), postgres_kind(PQftype(result, c)));
  json::Array rows;
  rows.reserve(count);
  for (int r = 0; r < count; ++r) {
    json::Object row;
    row.reserve(columns);
    for (int c = 0; c < columns; ++c) {
      row[labels[c].first] = PQgetisnull(result, r, c)
                                 ? json::Value(nullptr)
                                 : column_value(labels[c].second, std::string_view(PQgetvalue(result, r, c),
                                                                                   PQgetlength(result, r, c)));
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

json::Value read_mysql(soci::statement& st) {
  MYSQL_RES* result = static_cast<soci::mysql_statement_backend*>(st.get_backend())->result_;
  if (result == nullptr) return affected_rows(st);
  const unsigned int columns = mysql_num_fields(result);
  const MYSQL_FIELD* fields = mysql_fetch_fields(result);
  std::vector<std::pair<std::string, ColumnKind>> labels;
  labels.reserve(columns);
  for (unsigned int c = 0; c < columns; ++c) {
    labels.emplace_back(std::string(fields[c].name, fields[c].name_length), mysql_kind(fields[c]));
  }
  json::Array rows;
  rows.reserve(mysql_num_rows(result));
  mysql_data_seek(result, 0);
  while (MYSQL_ROW values = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    json::Object row;
    row.reserve(columns);
    for (unsigned int c = 0; c < columns; ++c) {
      row[labels[c].first] = values[c] == nullptr
                                 ? json::Value(nullptr)
                                 : column_value(labels[c].second, std::string_view(values[c], lengths[c]));
    }
    rows.emplace_back(std::move(row));
  }
  return rows;
}

}  // namespace

struct DatabaseConnection::Impl {
  Backend backend = Backend::kPostgresql;
  std::unique_ptr<soci::session> session;

  PGconn* postgres() const { return static_cast<soci::postgresql_session_backend*>(session->get_backend())->conn_; }
  MYSQL* mysql() const { return static_cast<soci::mysql_session_backend*>(session->get_backend())->conn_; }

  void setup(const SqlSettings& settings) {
    const auto seconds = settings.statement_timeout.count();
    if (backend == Backend::kPostgresql) {
      PQsetNoticeProcessor(postgres(), ignore_notice, nullptr);
      // ISO dates and hex bytes are the forms the answer converts from.
      *session << "SELECT set_config('statement_timeout', '" + std::to_string(seconds * 1000) +
                      "', false), set_config('DateStyle', 'ISO', false), set_config('bytea_output', 'hex', false)";
      return;
    }
    // A server may ask the client for any of its files in answer to any
    // statement (LOAD DATA LOCAL); the client library allows that by default.
    unsigned int off = 0;
    mysql_options(mysql(), MYSQL_OPT_LOCAL_INFILE, &off);
    // MariaDB limits statements in seconds, MySQL (SELECT only) in milliseconds;
    // the client's read timeout covers the rest.
    const std::string limits[] = {
        "SET SESSION autocommit = 1, max_statement_time = " + std::to_string(seconds),
        "SET SESSION autocommit = 1, max_execution_time = " + std::to_string(seconds * 1000),
    };
    for (const auto& statement : limits) {
      try {
        *session << statement;
        return;
      } catch (const soci::soci_error&) {
      }
    }
    *session << "SET SESSION autocommit = 1";
  }

  bool broken(const soci::soci_error& e) const {
    if (backend == Backend::kPostgresql) return PQstatus(postgres()) != CONNECTION_OK;
    const auto* mysql_error = dynamic_cast<const soci::mysql_soci_error*>(&e);
    return mysql_error != nullptr &&
           (mysql_error->err_num_ == kMysqlServerGone || mysql_error->err_num_ == kMysqlServerLost);
  }

  // A statement that opened a transaction (BEGIN, START TRANSACTION) would
  // otherwise be rolled back when the connection closes.
  void commit_open_transaction() {
    const bool open = backend == Backend::kPostgresql ? PQtransactionStatus(postgres()) == PQTRANS_INTRANS
                                                      : (mysql()->server_status & SERVER_STATUS_IN_TRANS) != 0;
    if (open) session->commit();
  }
};

DatabaseConnection::DatabaseConnection(const ConnectionTarget& target, const SqlSettings& settings)
    : impl_(std::make_unique<Impl>()) {
  impl_->backend = target.backend;
  const std::string connect_string =
      soci_connect_string(target, settings.connect_timeout, settings.statement_timeout);
  try {
    if (target.backend == Backend::kPostgresql) {
      impl_->session = std::make_unique<soci::session>(soci::postgresql, connect_string);
    } else {
      impl_->session = std::make_unique<soci::session>(soci::mysql, connect_string);
    }
  } catch (const soci::soci_error& e) {
    throw DatabaseError(DatabaseError::Kind::kUnreachable, message_of(e));
  }
  try {
    impl_->setup(settings);
  } catch (const soci::soci_error& e) {
    throw DatabaseError(impl_->broken(e) ? DatabaseError::Kind::kUnreachable : DatabaseError::Kind::kRejected,
                        message_of(e));
  }
}

DatabaseConnection::~DatabaseConnection() = default;

json::Value DatabaseConnection::execute(std::string_view query, const json::Object* variables) {
  try {
    soci::statement st(*impl_->session);
    Bindings bindings;
    st.alloc();
    st.prepare(std::string(query), soci::details::st_one_time_query);
    if (variables != nullptr) {
      for (const auto& entry : *variables) {
        bind_variable(st, bindings, impl_->backend, std::string(entry.key()), entry.value());
      }
    }
    st.define_and_bind();
    st.execute(false);
    json::Value answer = impl_->backend == Backend::kPostgresql ? read_postgres(st) : read_mysql(st);
    impl_->commit_open_transaction();
    return answer;
  } catch (const soci::soci_error& e) {
    throw DatabaseError(impl_->broken(e) ? DatabaseError::Kind::kUnreachable : DatabaseError::Kind::kRejected,
                        message_of(e));
  }
}

}  // namespace vesk::sql::services
