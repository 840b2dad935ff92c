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
inline constexpr std::string_view kMaxResultBytesSetting = "VESK_SQL_MAX_RESULT_BYTES";
inline constexpr std::string_view kAllowLoopbackSetting = "VESK_SQL_ALLOW_LOOPBACK";
inline constexpr std::string_view kPoolSizeSetting = "VESK_SQL_POOL_SIZE";
inline constexpr std::string_view kPoolIdleSetting = "VESK_SQL_POOL_IDLE_SECONDS";
inline constexpr std::string_view kMaxConnectionsSetting = "VESK_SQL_MAX_CONNECTIONS";

}  // namespace vesk::sql
