#include "google_docs/helpers/copy_content/requests.hpp"

namespace vesk::google_docs::copy_content {
namespace {

// Bytes of the UTF-8 character led by `lead` (1 for a stray byte, so a
// malformed text still advances).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// UTF-16 units of the character at `text[at]`, and its byte length.
std::pair<std::int64_t, std::size_t> character_at(std::string_view text, std::size_t at) {
  const std::size_t bytes = std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
  // Only four-byte sequences encode characters above MAXIMUM_NON_SURROGATE_VALUE.
  return {bytes == 4 ? 2 : 1, bytes};
}

json::Value segment(const SegmentId& segment_id) {
  return segment_id ? json::Value(*segment_id) : json::Value(nullptr);
}

json::Object location(std::int64_t index, const SegmentId& segment_id) {
  return json::Object{{"index", index}, {"segmentId", segment(segment_id)}};
}

json::Object range(std::int64_t start, std::int64_t end, const SegmentId& segment_id) {
  return json::Object{{"startIndex", start}, {"endIndex", end}, {"segmentId", segment(segment_id)}};
}

// The style's top-level keys joined by ",": exactly the members sent.
std::string fields_mask(const json::Object& style) {
  std::string out;
  for (const auto& entry : style) {
    if (!out.empty()) out.push_back(',');
    out.append(entry.key());
  }
  return out;
}

}  // namespace

std::int64_t utf16_length(std::string_view text) {
  std::int64_t units = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [width, bytes] = character_at(text, at);
    units += width;
    at += bytes;
  }
  return units;
}

std::string utf16_slice(std::string_view text, std::int64_t offset, std::int64_t length) {
  std::string out;
  std::int64_t position = 0;
  const std::int64_t end = offset + length;
  for (std::size_t at = 0; at < text.size() && position < end;) {
    const auto [width, bytes] = character_at(text, at);
    if (position + width > offset) out.append(text.substr(at, bytes));
    position += width;
    at += bytes;
  }
  return out;
}

std::int64_t InsertText::get_utf16_surrogate_pairs() const {
  std::int64_t pairs = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto [width, bytes] = character_at(text, at);
    pairs += width - 1;
    at += bytes;
  }
  return pairs;
}

std::int64_t InsertText::length() const { return utf16_length(text); }

json::Object InsertText::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"insertText", json::Object{{"text", text}, {"location", location(index, segment_id)}}}};
}

json::Object InsertPageBreak::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"insertPageBreak", json::Object{{"location", location(index, segment_id)}}}};
}

json::Object CreateFootnote::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"createFootnote", json::Object{{"location", location(index, segment_id)}}}};
}

json::Object UpdateTextStyle::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"updateTextStyle", json::Object{{"textStyle", style},
                                           {"range", range(index, index + length(), segment_id)},
                                           {"fields", fields_mask(style)}}}};
}

json::Object UpdateParagraphStyle::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"updateParagraphStyle", json::Object{{"paragraphStyle", style},
                                                {"range", range(index, index + length(), segment_id)},
                                                {"fields", fields_mask(style)}}}};
}

json::Object CreateParagraphBullet::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"createParagraphBullets", json::Object{{"bulletPreset", bullet_preset},
                                                  {"range", range(index, index + length(), segment_id)}}}};
}

json::Object InsertInlineImage::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"insertInlineImage",
           json::Object{{"uri", image_uri}, {"location", location(index, segment_id)}, {"objectSize", size}}}};
}

json::Object InsertTable::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"insertTable",
           json::Object{{"rows", rows}, {"columns", columns}, {"location", location(index, segment_id)}}}};
}

json::Object UpdateTableColumnProperties::paste(std::int64_t index, const SegmentId& segment_id) const {
  return {{"updateTableColumnProperties", json::Object{{"tableStartLocation", location(index, segment_id)},
                                                       {"columnIndices", json::Array{column}},
                                                       {"tableColumnProperties", properties},
                                                       {"fields", "*"}}}};
}

}  // namespace vesk::google_docs::copy_content
