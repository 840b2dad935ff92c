#pragma once
// multipart/form-data bodies (RFC 7578 on RFC 2046). The parser works on the
// whole body in memory (the transport has already bounded its size) and
// refuses anything it cannot read completely: a truncated upload is an error,
// never a shorter file. A part's data is not copied: it stays where it is in
// the body, which the parts borrow.

#include "json/arena_growth.hpp"
#include "web/errors.hpp"
#include "web/headers.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::web {

struct MultipartPart {
  std::string name;
  std::optional<std::string> filename;  // present for file parts (may be empty)
  std::string content_type;             // "" when the part names none
  Headers headers;
  std::string_view data;  // in the body parsed; valid as long as it is
};

struct MultipartLimits {
  std::size_t max_parts = 1000;
  std::size_t max_part_header_bytes = 16 * 1024;
  std::size_t max_part_header_lines = 64;
};

// Broken or over-limit multipart input: 400 with a message saying what is wrong.
class MultipartError : public HttpError {
 public:
  explicit MultipartError(const std::string& message) : HttpError(400, message) {}
};

// `content_type` is the request's Content-Type value (boundary from its
// parameters). Throws MultipartError. What each part takes beside the body
// (its headers and its place in the list) is told to `growth` before it is
// taken, which may throw to refuse it.
[[nodiscard]] std::vector<MultipartPart> parse_multipart(std::string_view content_type, std::string_view body,
                                                         const MultipartLimits& limits = {},
                                                         json::ArenaGrowth* growth = nullptr);

}  // namespace vesk::web
