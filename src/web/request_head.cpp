#include "web/request_head.hpp"

#include "utils/hex_digit.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace vesk::web {
namespace {

// Every head of every request passes through here byte by byte: one table
// look-up per byte says what the byte may be part of.
enum CharClass : unsigned char {
  kToken = 1,   // a field name or method
  kValue = 2,   // a field value: visible characters, blanks, tabs and bytes of
                // 0x80 and up; any other control (NUL, CR, LF, ...) could split
                // the value wherever it is written out again
  kTarget = 4,  // a request target: no blank or control
};

constexpr std::array<unsigned char, 256> kCharClasses = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    unsigned char classes = 0;
    if ((c >= 0x20 && c != 0x7f) || c == '\t') classes |= kValue;
    if (c > 0x20 && c != 0x7f) classes |= kTarget;
    table[static_cast<std::size_t>(c)] = classes;
  }
  auto token = [&](int c) { table[static_cast<std::size_t>(c)] |= kToken; };
  for (int c = 'a'; c <= 'z'; ++c) token(c);
  for (int c = 'A'; c <= 'Z'; ++c) token(c);
  for (int c = '0'; c <= '9'; ++c) token(c);
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) token(static_cast<unsigned char>(c));
  return table;
}();

bool is(char c, CharClass what) { return (kCharClasses[static_cast<unsigned char>(c)] & what) != 0; }

// Whether every byte of `text` is of class `what`.
bool all_of_class(std::string_view text, CharClass what) {
  for (const char c : text) {
    if (!is(c, what)) return false;
  }
  return true;
}

// The same where a byte of no class (an LF, a CR) is known to follow: no
// look at the end on the way.
std::size_t span_before_stop(const char* from, CharClass what) {
  const char* at = from;
  // Four bytes a round: fewer jumps back per byte.
  while (true) {
    if (!is(at[0], what)) return static_cast<std::size_t>(at - from);
    if (!is(at[1], what)) return static_cast<std::size_t>(at - from) + 1;
    if (!is(at[2], what)) return static_cast<std::size_t>(at - from) + 2;
    if (!is(at[3], what)) return static_cast<std::size_t>(at - from) + 3;
    at += 4;
  }
}

bool is_field_value(std::string_view value) { return all_of_class(value, kValue); }

// For a target read from the request line, where a blank follows it.
bool is_target(std::string_view target) {
  if (target.empty() || span_before_stop(target.data(), kTarget) != target.size()) return false;
  return target.front() == '/' || target == "*" || target.starts_with("http://") || target.starts_with("https://");
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// "name: value" as a header field line is read above.
bool is_field_line(std::string_view line) {
  const auto colon = line.find(':');
  return colon != std::string_view::npos && is_token(line.substr(0, colon)) &&
         is_field_value(trim_blanks(line.substr(colon + 1)));
}

// The fields the framing depends on, told apart by length first.
enum class Framing { other, content_length, transfer_encoding, host, connection, expect };

Framing framing_field(std::string_view name) {
  switch (name.size()) {
    case 4: return iequals(name, "host") ? Framing::host : Framing::other;
    case 6: return iequals(name, "expect") ? Framing::expect : Framing::other;
    case 10: return iequals(name, "connection") ? Framing::connection : Framing::other;
    case 14: return iequals(name, "content-length") ? Framing::content_length : Framing::other;
    case 17: return iequals(name, "transfer-encoding") ? Framing::transfer_encoding : Framing::other;
    default: return Framing::other;
  }
}

constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

constexpr std::string_view kBadRequest = "Bad Request";
constexpr std::string_view kLineTooLong = "Header field line too long";
// Most requests carry fewer fields: their list grows at most once.
constexpr std::size_t kFieldsReserved = 16;

// The line at `from` ends in its first CR, with no LF before it and an LF
// after it; its length, or npos when it does not.
std::size_t line_length(std::string_view head, std::size_t from) {
  const char* const start = head.data() + from;
  const std::size_t left = head.size() - from;
  // The line's CR and any LF before it (a bare LF), each looked for many
  // bytes at a time.
  const auto* cr = static_cast<const char*>(std::memchr(start, '\r', left));
  if (cr == nullptr) return std::string_view::npos;
  const auto span = static_cast<std::size_t>(cr - start);
  if (std::memchr(start, '\n', span) != nullptr) return std::string_view::npos;
  if (from + span + 1 >= head.size() || head[from + span + 1] != '\n') return std::string_view::npos;
  return span;
}

// Why the field line at `from`, found faulty, is refused: too long if it is
// framed as a line at all, else bad.
HeadRefusal refuse_field_line(std::string_view head, std::size_t from, const HeadLimits& limits) {
  const std::size_t length = line_length(head, from);
  if (length != std::string_view::npos && length > limits.max_line_bytes) return {400, kLineTooLong};
  return {400, kBadRequest};
}

// Reads `head`, which ends in an LF. `whole`: that LF ends the head as given;
// else only the lines up to it are read, and the head is bad even when they
// are good.
HeadRefusal read_head(std::string_view head, bool whole, RequestHead& out, const HeadLimits& limits) {
  // Every line ends in CRLF; a CR or LF anywhere else is a framing fault.
  const std::size_t request_line = line_length(head, 0);
  if (request_line == std::string_view::npos) return {400, kBadRequest};
  if (request_line > limits.max_line_bytes) return {414, "URI Too Long"};
  const std::string_view line = head.substr(0, request_line);
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return {400, kBadRequest};
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  bool known_method = false;
  for (const auto m : kMethods) known_method = known_method || m == method;
  if (!known_method || !is_target(target)) return {400, kBadRequest};
  if (version == "HTTP/1.1") {
    out.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    out.minor_version = 0;
  } else {
    return {400, kBadRequest};
  }
  out.method.assign(method);
  out.target.assign(target);
  out.content_length.reset();
  out.chunked = false;
  out.keep_alive = true;
  out.expect_continue = false;
  out.headers.reserve(std::min(limits.max_field_count + 1, kFieldsReserved));

  // One pass over each field line: the name's bytes up to the colon, the
  // value's up to the CR, each checked by the table as it is passed.
  std::size_t at = request_line + 2;
  std::size_t fields = 0;
  std::size_t field_bytes = 0;
  std::size_t hosts = 0;
  bool transfer_encoding = false;
  std::string codings;
  std::string_view connection;
  while (true) {
    if (at >= head.size()) return {400, kBadRequest};
    const std::size_t line_start = at;
    if (head[at] == '\r') {
      // The blank line ends the head, and anything after it is not part of it.
      if (!whole || at + 2 != head.size() || head[at + 1] != '\n') return {400, kBadRequest};
      break;
    }
    // The scans below stop at the final LF at the latest.
    // A line starting with a blank continues the previous one (obs-fold):
    // not a token byte, so refused here with an empty name.
    const std::size_t name_length = span_before_stop(head.data() + at, kToken);
    at += name_length;
    if (name_length == 0 || head[at] != ':') return refuse_field_line(head, line_start, limits);
    const std::string_view name = head.substr(line_start, name_length);
    ++at;
    while (is_blank(head[at])) ++at;
    const std::size_t value_start = at;
    at += span_before_stop(head.data() + at, kValue);
    // The value ends at its line's CR: any other byte it may not hold is refused.
    if (at + 1 >= head.size() || head[at] != '\r' || head[at + 1] != '\n') {
      return refuse_field_line(head, line_start, limits);
    }
    if (at - line_start > limits.max_line_bytes) return {400, kLineTooLong};
    std::string_view value = head.substr(value_start, at - value_start);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    at += 2;

    field_bytes += name.size() + value.size();
    if (fields >= limits.max_field_count || field_bytes > limits.max_field_bytes) {
      return {431, "Request Header Fields Too Large"};
    }
    switch (framing_field(name)) {
      case Framing::content_length: {
        if (value.empty() || value.size() > 18) return {400, kBadRequest};
        std::uint64_t length = 0;
        for (const char c : value) {
          if (c < '0' || c > '9') return {400, kBadRequest};
          length = length * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (out.content_length && *out.content_length != length) return {400, kBadRequest};
        out.content_length = length;
        break;
      }
      case Framing::transfer_encoding:
        transfer_encoding = true;
        if (!codings.empty()) codings += ",";
        codings += value;
        break;
      case Framing::host: ++hosts; break;
      case Framing::connection: connection = value; break;
      case Framing::expect: out.expect_continue = iequals(value, "100-continue"); break;
      case Framing::other: break;
    }
    out.headers.put_at(fields, name, value);
    ++fields;
  }
  out.headers.truncate(fields);
  if (transfer_encoding) {
    if (out.content_length) return {400, kBadRequest};
    // HTTP/1.0 has no chunked coding: a 1.0 reader in front would take the
    // chunks as the start of the next request.
    if (out.minor_version == 0) return {400, kBadRequest};
    if (!iequals(trim_blanks(codings), "chunked")) return {501, "Transfer-Encoding not implemented"};
    out.chunked = true;
  }
  if (out.minor_version == 1 && hosts != 1) return {400, kBadRequest};
  if (hosts > 1) return {400, kBadRequest};
  // An HTTP/1.0 peer cannot be sent "100 Continue": its expectation is
  // ignored, and its body read as it comes.
  if (out.minor_version == 0) out.expect_continue = false;
  // The connection list of the last Connection field decides.
  out.keep_alive = out.minor_version == 1 ? !has_token(connection, "close") : has_token(connection, "keep-alive");
  return {};
}

}  // namespace

bool is_token(std::string_view text) noexcept { return !text.empty() && all_of_class(text, kToken); }

HeadRefusal parse_request_head(std::string_view head, RequestHead& out, const HeadLimits& limits) {
  if (!head.empty() && head.back() == '\n') return read_head(head, true, out, limits);
  // Cut at the last LF; the lines before it still decide how the head is refused.
  const auto last_line_end = head.rfind('\n');
  if (last_line_end == std::string_view::npos) return {400, kBadRequest};
  return read_head(head.substr(0, last_line_end + 1), false, out, limits);
}

HeadResult parse_request_head(std::string_view head, const HeadLimits& limits) {
  HeadResult result;
  RequestHead out;
  const HeadRefusal refusal = parse_request_head(head, out, limits);
  if (refusal.status != 0) {
    result.status = refusal.status;
    result.detail = std::string(refusal.detail);
    return result;
  }
  result.head = std::move(out);
  return result;
}

std::size_t ChunkedDecoder::feed(std::string_view input, std::string& out, const ChunkLimits& limits) {
  std::size_t used = 0;
  while (state_ == State::more && used < input.size()) {
    const std::string_view rest = input.substr(used);
    if (step_ == Step::data) {
      // The bound may have narrowed since the size line was read.
      if (out.size() + left_ > limits.max_body_bytes) {
        state_ = State::body_too_large;
        return used;
      }
      const std::size_t take = left_ < rest.size() ? static_cast<std::size_t>(left_) : rest.size();
      out.append(rest.data(), take);
      used += take;
      left_ -= take;
      body_bytes_ += take;
      if (left_ == 0) step_ = Step::data_end;
      continue;
    }
    if (step_ == Step::data_end) {
      if (rest.size() < 2) {
        if (rest[0] != '\r') state_ = State::bad;
        return used;
      }
      if (rest[0] != '\r' || rest[1] != '\n') {
        state_ = State::bad;
        return used;
      }
      if (!framing_fits(2, limits)) {
        state_ = State::framing_too_large;
        return used;
      }
      used += 2;
      framing_bytes_ += 2;
      step_ = Step::size_line;
      continue;
    }
    // A whole line is needed: the size line or a trailer line.
    const auto end = rest.find('\n');
    // Trailer lines count whole, line ends included, as a head's lines do.
    const std::size_t trailer_room = limits.max_trailer_bytes - std::min(trailer_bytes_, limits.max_trailer_bytes);
    const std::size_t line_bytes = end == std::string_view::npos ? rest.size() : end + 1;
    if (step_ == Step::trailer && line_bytes > trailer_room) {
      state_ = State::trailers_too_large;
      return used;
    }
    // A line cut short counts as far as it came: a peer cannot park a long
    // extension unfinished beyond what its data lets it spend.
    if (!framing_fits(line_bytes, limits)) {
      state_ = State::framing_too_large;
      return used;
    }
    if (end == std::string_view::npos) {
      if (rest.size() > kMaxLine) state_ = State::bad;
      return used;
    }
    if (end == 0 || rest[end - 1] != '\r' || end > kMaxLine) {
      state_ = State::bad;
      return used;
    }
    const std::string_view line = rest.substr(0, end - 1);
    if (line.find('\r') != std::string_view::npos) {
      state_ = State::bad;
      return used;
    }
    used += end + 1;
    framing_bytes_ += end + 1;
    if (step_ == Step::trailer) {
      trailer_bytes_ += end + 1;
      if (line.empty()) {
        state_ = State::done;
      } else if (!is_field_line(line)) {
        state_ = State::bad;
        return used;
      }
      continue;
    }
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size()) {
      const int v = utils::hex_digit_value(line[digits]);
      if (v < 0) break;
      size = size * 16 + static_cast<std::uint64_t>(v);
      ++digits;
    }
    // Blanks may stand before an extension's ';', never alone after the size.
    std::string_view extension = line.substr(digits);
    const bool blank_after_size = !extension.empty();
    while (!extension.empty() && (extension.front() == ' ' || extension.front() == '\t')) extension.remove_prefix(1);
    if (digits == 0 || digits > 15 || (blank_after_size && (extension.empty() || extension.front() != ';'))) {
      state_ = State::bad;
      return used;
    }
    if (out.size() + size > limits.max_body_bytes) {
      state_ = State::body_too_large;
      return used;
    }
    if (size == 0) {
      step_ = Step::trailer;
    } else {
      left_ = size;
      step_ = Step::data;
    }
  }
  return used;
}

bool ChunkedDecoder::framing_fits(std::size_t more, const ChunkLimits& limits) const noexcept {
  // No body comes near the sizes where this could wrap.
  const std::uint64_t allowed = limits.framing_floor_bytes + limits.framing_per_body_byte * body_bytes_;
  return framing_bytes_ + more <= allowed;
}

}  // namespace vesk::web
