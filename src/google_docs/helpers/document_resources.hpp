#pragma once
// What the copy reader looks up in the whole source document: named styles
// (each completed from "NORMAL_TEXT"), image inline objects, footnotes and a
// bullet preset per list.

#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_docs {

struct DocumentResources {
  // named style type -> {"text_style", "paragraph_style"}
  json::Object styles;
  // inline object id -> {"uri", "size"}
  json::Object inline_images;
  // footnote id -> footnote segment
  json::Object footnotes;
  // list id -> bullet glyph preset name
  json::Object list_bullet_formats;
};

// Fails (502, naming the member) when a named style lacks "textStyle" or
// "paragraphStyle", when "NORMAL_TEXT" is missing beside other named styles,
// when an inline object lacks its properties or an image its "contentUri" or
// "size", or when a list lacks "listProperties" or "nestingLevels".
[[nodiscard]] DocumentResources get_document_resources(const json::Object& document_data);

// The preset a list gets from the formats of its first two nesting levels
// (each a NESTING_FORMAT name or none).
[[nodiscard]] std::string get_bullet_glyph_preset_name(const std::vector<std::optional<std::string>>& bullet_formats);

}  // namespace vesk::google_docs
