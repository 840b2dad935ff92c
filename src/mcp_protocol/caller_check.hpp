#pragma once
// The one check of an MCP request's caller. It is made once, at the edge (on
// the head when the transport reads the body after it, else as the request
// starts), and carried with the request (web::Request::verified) to every call
// the request makes, which take its verdict instead of asking the provider or
// the key store again: a batch of twenty calls is one check, not twenty-two.

#include "host/runtime/permit.hpp"
#include "mcp_protocol/access_token.hpp"

#include <any>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace vesk::web {
struct Request;
}

namespace vesk::mcp_protocol {

// What a server's key check verified: whose share the request counts against
// (the key, and its user once verified), and the verified key itself in the
// form the check's maker reads back in its tool calls.
struct VerifiedCaller {
  host::runtime::MemoryOwner owner;
  std::any key;
};

// Decides whether the caller of a request has a valid key; refuses by
// throwing (a host::VeskException or web::ErrorAnswer with its status).
using CallerCheck =
    std::function<VerifiedCaller(web::Request* request, const std::shared_ptr<AccessToken>& access_token)>;

struct CheckedCaller {
  // What the server's authentication provider gave; null without a provider.
  std::shared_ptr<AccessToken> access_token;
  // What the key check verified, when it passed.
  std::optional<VerifiedCaller> verified;
  // Why the key check refused, when it did. Kept rather than thrown: a
  // message that needs no key (initialize, tools/list, a public tool) is
  // still served, and whatever needs one throws it then.
  std::exception_ptr refusal;

  // Whether the caller may be served what needs a key: its key passed, or
  // the server checks none.
  [[nodiscard]] bool passed() const noexcept { return refusal == nullptr; }
  // Throws the key check's refusal, if it refused.
  void throw_if_refused() const {
    if (refusal) std::rethrow_exception(refusal);
  }
};

// The check carried with `request`; null for none (no request, or a call
// served without the HTTP transport), when the caller checks for itself.
[[nodiscard]] const CheckedCaller* carried_check(const web::Request* request) noexcept;

}  // namespace vesk::mcp_protocol
