#pragma once
// Names and fixed values of the SQL plugin.

#include <string_view>

namespace vesk::sql {

// The plugin's name: route prefix, connector name in the integration store and
// MCP tool prefix.
inline constexpr std::string_view INTEGRATION_NAME = "sql";
inline constexpr std::string_view kPluginVersion = "0.1.0";
inline constexpr std::string_view kPluginDescription = "SQL plugin";
inline constexpr std::string_view kPluginIcon = "//sql.png";

inline constexpr std::string_view kStatementTimeoutSetting = "VESK_SQL_STATEMENT_TIMEOUT";

}  // namespace vesk::sql
