#include "google_docs/helpers/document_resources.hpp"

#include "common/dict.hpp"
#include "google_docs/utils/google_json.hpp"
#include "google_docs/helpers/copy_content/requests.hpp"
#include "host/errors.hpp"

#include <map>

namespace vesk::google_docs {
namespace {

using copy_content::DEFAULT_BULLET_PRESET;

// Glyph of one nesting level (symbol or glyph type) -> format name.
const std::map<std::string, std::string, std::less<>>& nesting_format() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"\u2794", "ARROW"},       {"\u27A2", "ARROW3D"},      {"\u274F", "CHECKBOX"},
      {"\u25CB", "CIRCLE"},      {"\u25C6", "DIAMOND"},      {"\u2756", "DIAMONDX"},
      {"\u25C7", "HOLLOWDIAMOND"}, {"\u25CF", "DISC"},       {"\u25A0", "SQUARE"},
      {"\u2605", "STAR"},        {"\u25C4", "LEFTTRIANGLE"}, {"ALPHA", "ALPHA"},
      {"UPPER_ALPHA", "UPPER_ALPHA"}, {"DECIMAL", "DECIMAL"}, {"ZERO_DECIMAL", "ZERO_DECIMAL"},
      {"ROMAN", "ROMAN"},        {"UPPER_ROMAN", "UPPER_ROMAN"},
  };
  return table;
}

// Format names -> preset, or a table for the next level; every level has "DEFAULT".
const json::Object& glyph_preset_tree() {
  static const json::Object tree{
      {"DEFAULT", DEFAULT_BULLET_PRESET},
      {"ARROW", "BULLET_ARROW_DIAMOND_DISC"},
      {"ARROW3D", "BULLET_ARROW3D_CIRCLE_SQUARE"},
      {"CHECKBOX", "BULLET_CHECKBOX"},
      {"DIAMOND", "BULLET_DIAMOND_CIRCLE_SQUARE"},
      {"DIAMONDX", json::Object{{"DEFAULT", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
                                {"HOLLOWDIAMOND", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
                                {"ARROW3D", "BULLET_DIAMONDX_ARROW3D_SQUARE"}}},
      {"DISC", DEFAULT_BULLET_PRESET},
      {"LEFTTRIANGLE", "BULLET_LEFTTRIANGLE_DIAMOND_DISC"},
      {"STAR", "BULLET_STAR_CIRCLE_SQUARE"},
      {"DECIMAL", json::Object{{"DEFAULT", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
                               {"ALPHA", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
                               {"DECIMAL", "NUMBERED_DECIMAL_NESTED"}}},
      {"UPPER_ALPHA", "NUMBERED_UPPERALPHA_ALPHA_ROMAN"},
      {"UPPER_ROMAN", "NUMBERED_UPPERROMAN_UPPERALPHA_DECIMAL"},
      {"ZERO_DECIMAL", "NUMBERED_ZERODECIMAL_ALPHA_ROMAN"},
  };
  return tree;
}

json::Object get_styles(const json::Object& document_data) {
  json::Object styles;
  for (const auto& item : array_or_empty(object_or_empty(document_data, "namedStyles"), "styles")) {
    const json::Object& style = as_object(item, "styles");
    const auto* type = style.if_contains("namedStyleType");
    const std::string name = type != nullptr && type->is_string() ? std::string(type->as_string()) : std::string();
    styles[name] = json::Object{{"text_style", required_member(style, "textStyle")},
                                {"paragraph_style", required_member(style, "paragraphStyle")}};
  }
  // Every style completes itself from NORMAL_TEXT, which must then exist.
  for (auto& entry : styles) {
    if (entry.key() == "NORMAL_TEXT") continue;
    const json::Object& normal = required_object(styles, "NORMAL_TEXT");
    entry.value() = common::combine_dict_recursive(entry.value().as_object(), normal);
  }
  return styles;
}

json::Object get_inline_images(const json::Object& document_data) {
  json::Object images;
  for (const auto& entry : object_or_empty(document_data, "inlineObjects")) {
    const json::Object& object = as_object(entry.value(), "inlineObjects");
    const json::Object& embedded = required_object(required_object(object, "inlineObjectProperties"), "embeddedObject");
    const auto* image = embedded.if_contains("imageProperties");
    if (image == nullptr) continue;
    images[entry.key()] = json::Object{{"uri", required_member(as_object(*image, "imageProperties"), "contentUri")},
                                       {"size", required_member(embedded, "size")}};
  }
  return images;
}

std::optional<std::string> get_bullet_format(const json::Object& bullet_data) {
  const json::Value* glyph = bullet_data.if_contains("glyphType");
  if (glyph == nullptr) glyph = bullet_data.if_contains("glyphSymbol");
  if (glyph == nullptr || !glyph->is_string()) return std::nullopt;
  const auto& table = nesting_format();
  const auto it = table.find(std::string_view(glyph->as_string()));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

json::Object get_list_bullet_formats(const json::Object& document_data) {
  json::Object formats;
  for (const auto& entry : object_or_empty(document_data, "lists")) {
    const json::Object& list = as_object(entry.value(), "lists");
    const json::Array& levels = required_array(required_object(list, "listProperties"), "nestingLevels");
    // Only the first two levels decide. A list of one level reads as one
    // whose second level has no known glyph: the first level's default.
    std::vector<std::optional<std::string>> names;
    for (std::size_t level = 0; level < 2; ++level) {
      names.push_back(level < levels.size() ? get_bullet_format(as_object(levels[level], "nestingLevels"))
                                            : std::nullopt);
    }
    formats[entry.key()] = get_bullet_glyph_preset_name(names);
  }
  return formats;
}

}  // namespace

std::string get_bullet_glyph_preset_name(const std::vector<std::optional<std::string>>& bullet_formats) {
  const json::Object* current = &glyph_preset_tree();
  for (const auto& name : bullet_formats) {
    const json::Value* value = name ? current->if_contains(*name) : nullptr;
    if (value == nullptr) return std::string(current->at("DEFAULT").as_string());
    if (value->is_string()) return std::string(value->as_string());
    if (!value->is_object()) throw std::invalid_argument("Invalid bullet format tree");
    current = &value->as_object();
  }
  return std::string(glyph_preset_tree().at("DEFAULT").as_string());
}

DocumentResources get_document_resources(const json::Object& document_data) {
  DocumentResources resources;
  resources.styles = get_styles(document_data);
  resources.inline_images = get_inline_images(document_data);
  resources.footnotes = object_or_empty(document_data, "footnotes");
  resources.list_bullet_formats = get_list_bullet_formats(document_data);
  return resources;
}

}  // namespace vesk::google_docs
