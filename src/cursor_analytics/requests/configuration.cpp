#include "cursor_analytics/requests/configuration.hpp"

#include "record/typed_record.hpp"

namespace vesk::cursor_analytics::requests {

const record::RecordType& CursorAnalyticsConfig::record_type() {
  static const auto type =
      record::Record<CursorAnalyticsConfig>("CursorAnalyticsConfig")
          .description("Configuration for Cursor Analytics integration.\n\n"
                       "Attributes:\n"
                       "    api_key: The Cursor admin API key of the team\n"
                       "    user_identifier: A name of your choice for this integration")
          .field(&CursorAnalyticsConfig::api_key, "api_key", {.description = "Cursor API key for authentication"})
          .field(&CursorAnalyticsConfig::user_identifier, "user_identifier",
                 {.description = "The user identifier for the integration. Must be a non-empty string."})
          .build();
  return *type;
}

}  // namespace vesk::cursor_analytics::requests
