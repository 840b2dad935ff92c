#include "handler/api_key/api_key.hpp"

#include "caller_key/http_headers.hpp"
#include "host/crypto/digest.hpp"
#include "host/errors.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/verified_keys.hpp"

#include <cstdlib>

namespace vesk::handler {
namespace {

bool is_white_space(char c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each` with every non-blank comma-separated key of the setting, as
// it stands now (read on every call, so a changed setting counts at once).
template <class Each>
void for_each_whitelisted_key(Each each) {
  const char* setting = std::getenv(ApiKeyAuthenticationSchema::kWhitelistSetting);
  std::string_view rest = setting == nullptr ? std::string_view() : std::string_view(setting);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) each(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
}

// What a check found, or the one refusal every failed check gives.
AuthenticatedKey accepted_or_refused(std::optional<AuthenticatedKey> accepted) {
  if (!accepted) throw host::UnauthorizedException("Invalid API key.");
  return std::move(*accepted);
}

}  // namespace

std::vector<std::string> ApiKeyAuthenticationSchema::whitelisted_keys() {
  std::vector<std::string> keys;
  for_each_whitelisted_key([&keys](std::string_view key) { keys.emplace_back(key); });
  return keys;
}

bool ApiKeyAuthenticationSchema::is_master_key(std::string_view api_key) {
  // Every master key is compared, so the time taken does not tell which one (if any)
  // shares a prefix with the key presented. Runs for every request: nothing is copied.
  bool master = false;
  for_each_whitelisted_key([&](std::string_view candidate) {
    master = host::crypto::constant_time_equals(api_key, candidate) || master;
  });
  return master;
}

std::optional<AuthenticatedKey> ApiKeyAuthenticationSchema::check(const std::string* key,
                                                                  bool only_whitelisted) const {
  if (key == nullptr) return std::nullopt;
  // Once verified, the caller's bytes are its key's to pay, not its
  // address's; its user's part once the user's token is verified too
  // (common::Caller), never on a bearer nobody checked.
  const host::runtime::MemoryOwner key_alone = host::runtime::MemoryBudget::owner_of(*key, {});
  // A key verified is remembered (as a hash): the transport holds the next
  // long heads naming it on its share before their check, where heads
  // naming keys nobody issued cannot fill that room.
  if (is_master_key(*key)) {
    host::runtime::remember_verified_key(*key);
    return AuthenticatedKey{.master_key = true, .memory_owner = key_alone};
  }
  if (only_whitelisted || !validator_) return std::nullopt;
  auto client = validator_->find_client(*key);
  if (!client) {
    // A key deleted from the store: remembered still, its heads would be
    // held on a live key's share until the table happened to drop it.
    host::runtime::forget_verified_key(*key);
    return std::nullopt;
  }
  host::runtime::remember_verified_key(*key);
  return AuthenticatedKey{.client = std::make_shared<const VerifiedClient>(VerifiedClient{*key, std::move(*client)}),
                          .memory_owner = key_alone};
}

std::optional<AuthenticatedKey> ApiKeyAuthenticationSchema::check(const HttpHeaders& headers,
                                                                  bool only_whitelisted) const {
  const std::optional<std::string> key = headers.get_header(HEADER_KEY);
  return check(key ? &*key : nullptr, only_whitelisted);
}

bool ApiKeyAuthenticationSchema::is_authenticated(const HttpHeaders& headers, bool only_whitelisted) const {
  return check(headers, only_whitelisted).has_value();
}

AuthenticatedKey ApiKeyAuthenticationSchema::verify_authenticated(const HttpHeaders& headers,
                                                                  bool only_whitelisted) const {
  return accepted_or_refused(check(headers, only_whitelisted));
}

AuthenticatedKey ApiKeyAuthenticationSchema::verify_request_headers(HeaderSpan headers, bool only_whitelisted) const {
  return accepted_or_refused(check(HttpHeaders::find_in(headers, HEADER_KEY), only_whitelisted));
}

bool ApiKeyAuthenticationSchema::verifies_key(std::string_view key) const {
  const std::string named(key);
  return check(&named, false).has_value();
}

}  // namespace vesk::handler
