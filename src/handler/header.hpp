#pragma once
// What a caller sent in the HTTP headers of one request: every header, looked up
// regardless of the letter case of its name (HttpHeaders), and the eight that route
// functions read, as a record (ExposedDefaultHeaders). Both are made once per request and
// only read afterwards.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::record {
class RecordType;
class Type;
}  // namespace vesk::record

namespace vesk::handler {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;
// Request headers as they arrived (names as the sender spelled them), borrowed.
using HeaderSpan = std::span<const std::pair<std::string, std::string>>;

class HttpHeaders {
 public:
  HttpHeaders() = default;
  // Names are lower-cased (Unicode lower case, "-" and "_" kept, nothing trimmed); values
  // are kept as sent. Of two names that differ only in letter case the later one wins.
  explicit HttpHeaders(const HeaderPairs& headers);
  explicit HttpHeaders(const std::map<std::string, std::string>& headers);

  // The value under the lower-cased `name`; "x_api_key" does not find "X-Api-Key".
  [[nodiscard]] std::optional<std::string> get_header(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> authorization() const { return get_header("authorization"); }
  [[nodiscard]] std::optional<std::string> content_type() const { return get_header("content-type"); }
  [[nodiscard]] std::optional<std::string> accept() const { return get_header("accept"); }
  // Every header under its lower-cased name.
  [[nodiscard]] const std::map<std::string, std::string, std::less<>>& all() const noexcept { return headers_; }

  // The value HttpHeaders(headers).get_header(name) gives, found without building
  // the lower-cased copy: null when absent, else the last header of that name.
  [[nodiscard]] static const std::string* find_in(HeaderSpan headers, std::string_view name);

 private:
  void add(std::string_view name, const std::string& value);

  std::map<std::string, std::string, std::less<>> headers_;
};

// The record field a header fills: the name lower-cased with every "-" as "_"
// ("X-Api-Key" -> "x_api_key").
[[nodiscard]] std::string header_field_name(std::string_view header_name);

// A client key the key check accepted, with its client row (handler/api_key/schema.hpp).
struct VerifiedClient;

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
