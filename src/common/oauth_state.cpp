#include "common/oauth_state.hpp"

#include "common/caller.hpp"
#include "utils/uuid.hpp"

#include <stdexcept>

namespace vesk::common {
namespace {

std::string state_text(const json::Object& state, std::string_view name) {
  const auto* value = state.if_contains(name);
  if (value == nullptr || !value->is_string()) {
    throw std::invalid_argument("the OAuth state has no \"" + std::string(name) + "\"");
  }
  return std::string(value->as_string());
}

std::string state_uuid(const json::Object& state, std::string_view name) {
  auto canonical = utils::canonical_uuid(state_text(state, name));
  if (!canonical) throw std::invalid_argument("badly formed hexadecimal UUID string");
  return std::move(*canonical);
}

}  // namespace

OAuthState OAuthState::of(const Caller& caller, helper::StateArgs extra) {
  return OAuthState{caller.client().id, caller.user_id(), std::move(extra)};
}

OAuthState OAuthState::from_callback(const json::Object& arguments,
                                     std::initializer_list<std::string_view> extra_names) {
  const json::Value* state_value = arguments.if_contains("state");
  if (state_value == nullptr || !state_value->is_object()) {
    throw std::invalid_argument("the callback's state is not an object");
  }
  const json::Object& state = state_value->get_object();
  OAuthState out{state_uuid(state, "client_id"), state_uuid(state, "user_id"), {}};
  for (const auto name : extra_names) out.extra.emplace_back(std::string(name), state_text(state, name));
  return out;
}

helper::StateArgs OAuthState::args() const {
  helper::StateArgs out{{"client_id", client_id}, {"user_id", user_id}};
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

const std::string& OAuthState::value(std::string_view name) const {
  for (const auto& [key, text] : extra) {
    if (key == name) return text;
  }
  throw std::out_of_range("the OAuth state has no \"" + std::string(name) + "\"");
}

}  // namespace vesk::common
