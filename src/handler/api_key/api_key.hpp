#pragma once
// Accepts a caller whose "X-Api-Key" is one of the server's master keys
// (VESK_WHITELISTED_KEYS, comma-separated, read at every check so a change takes effect
// at once) or a client key the host knows.

#include "caller_key/authentication_schema.hpp"
#include "handler/header.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::handler {

// The seam this check fills, under the names the serving side uses.
using caller_key::AuthenticatedKey;
using caller_key::AuthenticationSchema;

// The host's client-key lookup. Kept as this one-call interface so the framework does
// not link the identity store; host assembly adapts its VerifyClientService to it.
class ApiKeyValidator {
 public:
  virtual ~ApiKeyValidator() = default;
  // The client owning the key, none for an unknown key. Errors pass through the check
  // unchanged.
  [[nodiscard]] virtual std::optional<host::identity::ClientModel> find_client(std::string_view api_key) const = 0;
};

class ApiKeyAuthenticationSchema : public AuthenticationSchema {
 public:
  static constexpr std::string_view HEADER_KEY = "X-Api-Key";
  static constexpr const char* kWhitelistSetting = "VESK_WHITELISTED_KEYS";

  // Without a validator only master keys are accepted (for routers that only need to
  // recognise a master key).
  ApiKeyAuthenticationSchema() = default;
  explicit ApiKeyAuthenticationSchema(std::shared_ptr<const ApiKeyValidator> validator)
      : validator_(std::move(validator)) {}

  // The master keys: the setting split at ",", each piece trimmed, empty ones dropped,
  // order and repeats kept. An unset setting gives none.
  [[nodiscard]] static std::vector<std::string> whitelisted_keys();
  // True when `api_key` is one of the master keys, compared in constant time.
  [[nodiscard]] static bool is_master_key(std::string_view api_key);

  // No header: false, without reading the setting or asking the host. A master key
  // (exact, case-sensitive, compared in constant time): true. Otherwise false in
  // whitelist-only mode, else the host's answer.
  [[nodiscard]] bool is_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const override;
  // Throws host::UnauthorizedException("Invalid API key.") for every refusal; a client key
  // comes back with the client row read for it.
  AuthenticatedKey verify_authenticated(const HttpHeaders& headers, bool only_whitelisted = false) const override;
  // Compares the key where it stands in the request's headers.
  AuthenticatedKey verify_request_headers(HeaderSpan headers, bool only_whitelisted = false) const override;
  // Whether `key` alone (a header's value, no user's token) is a master key
  // or a client's: the check the transport asks of a key a head names before
  // its route checks the head (web::App::check_keys_with).
  [[nodiscard]] bool verifies_key(std::string_view key) const;

 private:
  // `key`: the header's value, null when absent. A pass names the key alone
  // as the memory owner (its user's part only once the user's token is
  // verified) and leaves applying it to whoever ran the check.
  [[nodiscard]] std::optional<AuthenticatedKey> check(const std::string* key, bool only_whitelisted) const;
  [[nodiscard]] std::optional<AuthenticatedKey> check(const HttpHeaders& headers, bool only_whitelisted) const;

  std::shared_ptr<const ApiKeyValidator> validator_;
};

}  // namespace vesk::handler
