#pragma once
// What a caller sent in the HTTP headers of one request: the eight headers that route
// functions read, as a record (ExposedDefaultHeaders), made once per request and only read
// afterwards. Every header, looked up regardless of letter case, is caller_key::HttpHeaders.

#include "caller_key/http_headers.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::record {
class RecordType;
class Type;
}  // namespace vesk::record

namespace vesk::host::runtime {
class VerifiedOwner;
}  // namespace vesk::host::runtime

namespace vesk::caller_key {
// A client key the key check accepted, with its client row (caller_key/authentication_schema.hpp).
struct VerifiedClient;
}  // namespace vesk::caller_key

namespace vesk::handler {

// The caller's headers and the key check, under the names route functions and plugins use.
using caller_key::HeaderPairs;
using caller_key::HeaderSpan;
using caller_key::HttpHeaders;
using caller_key::VerifiedClient;

// The record field a header fills: the name lower-cased with every "-" as "_"
// ("X-Api-Key" -> "x_api_key").
[[nodiscard]] std::string header_field_name(std::string_view header_name);

// Exposed default headers.
struct ExposedDefaultHeaders {
  // Never null: an absent key is the empty text.
  std::string x_api_key;
  std::optional<std::string> authorization;
  std::optional<std::string> x_vesk_integration;
  std::optional<std::string> content_type;
  std::optional<std::string> accept;
  std::optional<std::string> user_agent;
  std::optional<std::string> x_forwarded_for;
  std::optional<std::string> x_forwarded_proto;
  // Set by the serving side after its key check, never read from the request, and not a
  // field of the record: the client that owns `x_api_key` when that key was checked.
  std::shared_ptr<const VerifiedClient> verified_client;
  // Set by the serving side with it: where a check of the caller's user
  // (common::Caller) tells whom it verified, so the request's answer is held
  // against that user (host/runtime/verified_owner.hpp). Null: nobody keeps it.
  std::shared_ptr<host::runtime::VerifiedOwner> verified_owner;

  static const record::RecordType& record_type();

  // Fills the record from request headers by header_field_name; headers that name no
  // field are dropped, and of two that map to one field the later wins.
  [[nodiscard]] static ExposedDefaultHeaders from_headers(const HeaderPairs& headers);
  // The same from headers borrowed where they arrived.
  [[nodiscard]] static ExposedDefaultHeaders from_request_headers(HeaderSpan headers);
  // from_request_headers into this record, for one made where it is kept: the
  // fields the headers name are set, the others left as they are.
  void read_request_headers(HeaderSpan headers);
};

// Whether a route parameter of this declared type receives the caller's headers
// (the serving side fills it; it is never a tool argument).
[[nodiscard]] bool is_headers_type(const std::optional<record::Type>& type);

}  // namespace vesk::handler
