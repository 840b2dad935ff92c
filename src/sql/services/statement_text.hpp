#pragma once
// The caller's statement split at its ":name" bind variables. A colon inside a
// string constant, a quoted identifier, a comment or a dollar-quoted body, and
// PostgreSQL's "::" cast, mark no variable.

#include "sql/services/connection_target.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vesk::sql::services {

// The pieces are views into the caller's query, not copies: a statement may be
// as long as a body (an INSERT of many rows), and every copy of it is held
// beside the body and its parse until the statement is sent. The query must
// outlive the StatementText.
struct StatementText {
  // The text around the variables: pieces.size() == names.size() + 1, and the
  // statement is pieces[0] names[0] pieces[1] ... names[n-1] pieces[n].
  std::vector<std::string_view> pieces;
  std::vector<std::string> names;
  // A statement with no variables is the query whole, and its one piece ends
  // where the query's text does: at a NUL, so the drivers can take it as is.
  [[nodiscard]] const char* whole_text() const noexcept { return names.empty() ? pieces[0].data() : nullptr; }
};

[[nodiscard]] StatementText split_statement(const std::string& query, Backend backend);
// The pieces would point into a text gone at the end of the call.
StatementText split_statement(std::string&& query, Backend backend) = delete;

}  // namespace vesk::sql::services
