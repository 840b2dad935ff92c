#pragma once
// Route path templates: literal segments, "{name}" (one non-empty segment) and
// a final "{name:path}" (the rest of the path, slashes included, maybe empty).
// A trailing slash is part of the template: "/items" and "/items/" differ.

#include "web/params.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::web {

class PathTemplate {
 public:
  enum class Kind : std::uint8_t { literal = 0, segment = 1, rest = 2 };

  // Throws std::invalid_argument for a malformed template (no leading '/',
  // braces inside a segment, unknown converter, repeated name, "{x:path}" not last).
  explicit PathTemplate(std::string_view text);

  // Whether the percent-decoded `path` fits; `params` gets the values on a match.
  [[nodiscard]] bool match(std::string_view path, Params* params = nullptr) const;

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // Segment kinds in order: among templates fitting one path, the one with
  // the smaller sequence is the more specific (literal before parameter).
  [[nodiscard]] std::vector<Kind> kinds() const;

 private:
  struct Segment {
    Kind kind;
    std::string text;  // the literal, or the parameter name
  };
  std::string text_;
  std::vector<Segment> segments_;
};

}  // namespace vesk::web
