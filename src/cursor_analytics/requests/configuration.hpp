#pragma once
// What a user enters in the Cursor plugin's configuration form.

#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::cursor_analytics::requests {

// Both fields required texts, empty ones included; nothing is checked against
// Cursor when a configuration is stored.
struct CursorAnalyticsConfig {
  std::string api_key;          // stored as the credential
  std::string user_identifier;  // the user's own name for this integration

  static const record::RecordType& record_type();
};

}  // namespace vesk::cursor_analytics::requests
