#pragma once
// What a linked-account plugin puts into its OAuth state and reads back in the
// callback: the caller's client and user, plus the plugin's own values.

#include "common/helper/integration.hpp"
#include "json/json.hpp"

#include <string>
#include <string_view>

namespace vesk::common {

class Caller;

struct OAuthState {
  std::string client_id;
  std::string user_id;
  // The plugin's own values, in order.
  helper::StateArgs extra;

  // The caller's client and user (resolving the caller when not done yet).
  [[nodiscard]] static OAuthState of(const Caller& caller, helper::StateArgs extra = {});
  // From the callback's arguments ("state" holding the decoded state): ids in
  // canonical UUID form; extra values named in `extra_names` must be text.
  // std::invalid_argument for a missing or malformed member.
  [[nodiscard]] static OAuthState from_callback(const json::Object& arguments,
                                                std::initializer_list<std::string_view> extra_names = {});

  // "client_id", "user_id", then the extra values: what create_state_hash takes.
  [[nodiscard]] helper::StateArgs args() const;
  // An extra value; std::out_of_range when absent.
  [[nodiscard]] const std::string& value(std::string_view name) const;
};

}  // namespace vesk::common
