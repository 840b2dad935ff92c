#include "web/multipart.hpp"

#include "json/utf8.hpp"
#include "web/header_params.hpp"
#include "web/target.hpp"

#include <algorithm>

namespace vesk::web {
namespace {

constexpr std::size_t kMaxBoundary = 70;  // RFC 2046 section 5.1.1

bool is_boundary_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

// Skips transport padding (blanks) and the line break after a delimiter.
// Accepts a bare LF as well: some clients write them.
bool skip_line_end(std::string_view body, std::size_t& pos) {
  while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
  if (body.substr(pos, 2) == "\r\n") {
    pos += 2;
    return true;
  }
  if (pos < body.size() && body[pos] == '\n') {
    ++pos;
    return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Headers parse_part_headers(std::string_view block, const MultipartLimits& limits) {
  Headers headers;
  std::size_t lines = 0;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (++lines > limits.max_part_header_lines) throw MultipartError("Too many header lines in a multipart part");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MultipartError("Malformed header in a multipart part");
    headers.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return headers;
}

MultipartPart make_part(Headers headers, std::string_view data) {
  const auto* disposition = headers.find("content-disposition");
  if (disposition == nullptr) throw MultipartError("A multipart part has no Content-Disposition header");
  const HeaderValue parsed = parse_header_value(*disposition);
  if (ascii_lower(parsed.value) != "form-data") throw MultipartError("A multipart part is not form-data");
  const auto* name = parsed.params.find("name");
  if (name == nullptr) throw MultipartError("A multipart part has no name");
  MultipartPart part;
  part.name = json::utf8::to_valid(*name);
  if (const auto* extended = parsed.params.find("filename*")) {
    // RFC 5987: charset'language'percent-encoded; only UTF-8 (and its ASCII subset) is meaningful here.
    const auto first = extended->find('\'');
    const auto second = first == std::string::npos ? std::string::npos : extended->find('\'', first + 1);
    if (second == std::string::npos) throw MultipartError("Malformed filename* in a multipart part");
    part.filename = percent_decode(std::string_view(*extended).substr(second + 1));
  } else if (const auto* plain = parsed.params.find("filename")) {
    part.filename = json::utf8::to_valid(*plain);
  }
  part.content_type = headers.value_or("content-type", "");
  part.headers = std::move(headers);
  part.data = data;
  return part;
}

// What a part with this header block takes beside the body: its header
// fields, copied, each line one entry; its name, file name and type, copied
// again; and its place in the list of parts, which doubles as it grows.
std::size_t part_room(std::string_view header_block) {
  const auto lines = static_cast<std::size_t>(std::count(header_block.begin(), header_block.end(), '\n'));
  return 2 * header_block.size() + lines * sizeof(Headers::Entry) + 2 * sizeof(MultipartPart);
}

}  // namespace

std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body,
                                           const MultipartLimits& limits, json::ArenaGrowth* growth) {
  const HeaderValue type = parse_header_value(content_type);
  if (ascii_lower(type.value) != "multipart/form-data") throw MultipartError("Content type is not multipart/form-data");
  const auto* boundary = type.params.find("boundary");
  if (boundary == nullptr || boundary->empty()) throw MultipartError("Missing boundary in multipart content type");
  if (boundary->size() > kMaxBoundary || boundary->back() == ' ') throw MultipartError("Invalid multipart boundary");
  for (const char c : *boundary) {
    if (!is_boundary_char(c)) throw MultipartError("Invalid multipart boundary");
  }
  const std::string dash_boundary = "--" + *boundary;

  // A delimiter is "--boundary" at the start of the body or of a line, followed
  // by "--" (the close) or a line end; anything else is part data that merely
  // looks similar. Returns the position of the "--", or npos.
  auto find_delimiter = [&](std::size_t from) {
    while (from <= body.size()) {
      std::size_t at;
      if (from == 0 && body.starts_with(dash_boundary)) {
        at = 0;
      } else {
        const auto nl = body.find("\n" + dash_boundary, from == 0 ? 0 : from - 1);
        if (nl == std::string_view::npos) return std::string_view::npos;
        at = nl + 1;
      }
      std::size_t after = at + dash_boundary.size();
      if (body.substr(after, 2) == "--") return at;
      if (skip_line_end(body, after)) return at;
      from = at + 1;
    }
    return std::string_view::npos;
  };

  std::size_t pos = find_delimiter(0);
  if (pos == std::string_view::npos) throw MultipartError("Multipart body has no opening boundary");
  pos += dash_boundary.size();

  std::vector<MultipartPart> parts;
  while (true) {
    if (body.substr(pos, 2) == "--") return parts;  // close delimiter; an epilogue is ignored
    if (!skip_line_end(body, pos)) throw MultipartError("Malformed multipart boundary line");
    if (parts.size() == limits.max_parts) {
      throw MultipartError("Too many multipart parts (limit " + std::to_string(limits.max_parts) + ")");
    }

    // Header block: up to the first empty line, searched only within the
    // header limit so a huge part cannot make every part cost a full scan.
    const std::string_view window = body.substr(pos, limits.max_part_header_bytes + 4);
    std::size_t header_end;
    std::size_t data_start;
    if (window.starts_with("\r\n") || window.starts_with("\n")) {
      header_end = 0;
      data_start = window[0] == '\r' ? 2 : 1;
    } else {
      const auto crlf = window.find("\r\n\r\n");
      const auto lf = window.find("\n\n");
      if (crlf == std::string_view::npos && lf == std::string_view::npos) {
        throw MultipartError(window.size() > limits.max_part_header_bytes ? "Multipart part headers too large"
                                                                          : "Multipart part headers are cut off");
      }
      if (lf == std::string_view::npos || (crlf != std::string_view::npos && crlf < lf)) {
        header_end = crlf + 2;
        data_start = crlf + 4;
      } else {
        header_end = lf + 1;
        data_start = lf + 2;
      }
    }
    if (header_end > limits.max_part_header_bytes) throw MultipartError("Multipart part headers too large");
    if (growth != nullptr) growth->admit(part_room(window.substr(0, header_end)));
    Headers headers = parse_part_headers(window.substr(0, header_end), limits);
    data_start += pos;

    const auto next = find_delimiter(data_start);
    if (next == std::string_view::npos) throw MultipartError("Multipart body is cut off (no closing boundary)");
    // The line break before the delimiter belongs to it, not to the data.
    std::size_t data_end = next - 1;
    if (data_end > data_start && body[data_end - 1] == '\r') --data_end;
    if (data_end < data_start) data_end = data_start;
    parts.push_back(make_part(std::move(headers), body.substr(data_start, data_end - data_start)));
    pos = next + dash_boundary.size();
  }
}

}  // namespace vesk::web
