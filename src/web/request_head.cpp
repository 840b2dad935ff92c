#include "web/request_head.hpp"

#include "utils/hex_digit.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

namespace vesk::web {
namespace {

// Every head of every request passes through here byte by byte: one table
// look-up per byte instead of a search of the punctuation list.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool is_token_char(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Field values may hold visible characters, blanks, tabs and bytes of 0x80 and
// up; any other control (NUL, CR, LF, ...) could split the value wherever it is
// written out again.
bool is_field_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

bool is_target(std::string_view target) {
  if (target.empty()) return false;
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return target.front() == '/' || target == "*" || target.starts_with("http://") || target.starts_with("https://");
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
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

constexpr std::array<std::string_view, 7> kMethods = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

HeadResult refuse(int status, std::string detail) {
  HeadResult result;
  result.status = status;
  result.detail = std::move(detail);
  return result;
}

}  // namespace

HeadResult parse_request_head(std::string_view head, const HeadLimits& limits) {
  // Every line ends in CRLF; a CR or LF anywhere else is a framing fault.
  std::size_t line_start = 0;
  auto next_line = [&](std::string_view& line) -> bool {
    // The line's CR and any LF before it (a bare LF, refused), each looked
    // for many bytes at a time.
    const char* const start = head.data() + line_start;
    const std::size_t left = head.size() - line_start;
    const auto* cr = static_cast<const char*>(std::memchr(start, '\r', left));
    const std::size_t span = cr != nullptr ? static_cast<std::size_t>(cr - start) : left;
    if (cr == nullptr || std::memchr(start, '\n', span) != nullptr) return false;
    const std::size_t end = line_start + span;
    if (end + 1 >= head.size() || head[end + 1] != '\n') return false;
    line = head.substr(line_start, end - line_start);
    line_start = end + 2;
    return true;
  };

  std::string_view line;
  if (!next_line(line)) return refuse(400, "Bad Request");
  if (line.size() > limits.max_line_bytes) return refuse(414, "URI Too Long");
  const auto first_space = line.find(' ');
  const auto last_space = line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return refuse(400, "Bad Request");
  RequestHead out;
  const std::string_view method = line.substr(0, first_space);
  const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
  const std::string_view version = line.substr(last_space + 1);
  bool known_method = false;
  for (const auto m : kMethods) known_method = known_method || m == method;
  if (!known_method || !is_target(target)) return refuse(400, "Bad Request");
  if (version == "HTTP/1.1") {
    out.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    out.minor_version = 0;
  } else {
    return refuse(400, "Bad Request");
  }
  out.method = method;
  out.target = target;

  // One field per remaining line but the blank one (more only when refused below).
  const auto lines_left = static_cast<std::size_t>(
      std::count(head.begin() + static_cast<std::ptrdiff_t>(line_start), head.end(), '\n'));
  out.headers.reserve(std::min(limits.max_field_count + 1, lines_left > 0 ? lines_left - 1 : 0));

  std::size_t field_bytes = 0;
  std::size_t hosts = 0;
  bool transfer_encoding = false;
  std::string codings;
  std::string_view connection;
  bool ended = false;
  while (next_line(line)) {
    if (line.empty()) {
      ended = true;
      break;
    }
    if (line.size() > limits.max_line_bytes) return refuse(400, "Header field line too long");
    // A line starting with a blank continues the previous one (obs-fold).
    if (line.front() == ' ' || line.front() == '\t') return refuse(400, "Bad Request");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400, "Bad Request");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (!is_token(name) || !is_field_value(value)) return refuse(400, "Bad Request");
    field_bytes += name.size() + value.size();
    if (out.headers.size() >= limits.max_field_count || field_bytes > limits.max_field_bytes) {
      return refuse(431, "Request Header Fields Too Large");
    }
    if (iequals(name, "content-length")) {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return refuse(400, "Bad Request");
      }
      std::uint64_t length = 0;
      for (const char c : value) length = length * 10 + static_cast<std::uint64_t>(c - '0');
      if (out.content_length && *out.content_length != length) return refuse(400, "Bad Request");
      out.content_length = length;
    } else if (iequals(name, "transfer-encoding")) {
      transfer_encoding = true;
      if (!codings.empty()) codings += ",";
      codings += value;
    } else if (iequals(name, "host")) {
      ++hosts;
    } else if (iequals(name, "connection")) {
      connection = value;
    } else if (iequals(name, "expect")) {
      out.expect_continue = iequals(value, "100-continue");
    }
    out.headers.add(std::string(name), std::string(value));
  }
  // Anything after the blank line is not part of this head.
  if (!ended || line_start != head.size()) return refuse(400, "Bad Request");
  if (transfer_encoding) {
    if (out.content_length) return refuse(400, "Bad Request");
    // HTTP/1.0 has no chunked coding: a 1.0 reader in front would take the
    // chunks as the start of the next request.
    if (out.minor_version == 0) return refuse(400, "Bad Request");
    if (!iequals(trim_blanks(codings), "chunked")) return refuse(501, "Transfer-Encoding not implemented");
    out.chunked = true;
  }
  if (out.minor_version == 1 && hosts != 1) return refuse(400, "Bad Request");
  if (hosts > 1) return refuse(400, "Bad Request");
  // The connection list of the last Connection field decides.
  out.keep_alive = out.minor_version == 1 ? !has_token(connection, "close") : has_token(connection, "keep-alive");
  HeadResult result;
  result.head = std::move(out);
  return result;
}

std::size_t ChunkedDecoder::feed(std::string_view input, std::string& out) {
  std::size_t used = 0;
  while (state_ == State::more && used < input.size()) {
    const std::string_view rest = input.substr(used);
    if (step_ == Step::data) {
      const std::size_t take = left_ < rest.size() ? static_cast<std::size_t>(left_) : rest.size();
      out.append(rest.data(), take);
      used += take;
      left_ -= take;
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
      used += 2;
      step_ = Step::size_line;
      continue;
    }
    // A whole line is needed: the size line or a trailer line.
    const auto end = rest.find('\n');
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
    if (step_ == Step::trailer) {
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
    if (size == 0) {
      step_ = Step::trailer;
    } else {
      left_ = size;
      step_ = Step::data;
    }
  }
  return used;
}

}  // namespace vesk::web
