#pragma once
// The caller's statement split at its ":name" bind variables. A colon inside a
// string constant, a quoted identifier, a comment or a dollar-quoted body, and
// PostgreSQL's "::" cast, mark no variable.

#include "sql/services/connection_target.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vesk::sql::services {

struct StatementText {
  // The text around the variables: pieces.size() == names.size() + 1, and the
  // statement is pieces[0] names[0] pieces[1] ... names[n-1] pieces[n].
  std::vector<std::string> pieces;
  std::vector<std::string> names;
};

[[nodiscard]] StatementText split_statement(std::string_view query, Backend backend);

}  // namespace vesk::sql::services
