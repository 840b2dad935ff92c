#pragma once
// The leaves of the copy engine: each stands for one Docs batchUpdate request,
// knows how many index units its content takes in the destination (`length`,
// in UTF-16 code units as Docs counts) and writes itself at an index of a
// segment (`paste`; no segment id is the body and is sent as JSON null).

#include "json/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_docs::copy_content {

class StructuralElement;
using StructuralElementPtr = std::shared_ptr<StructuralElement>;
using StructuralElements = std::vector<StructuralElementPtr>;
using SegmentId = std::optional<std::string>;

inline constexpr std::int64_t DEFAULT_ELEMENT_LENGTH = 1;
inline constexpr std::int64_t NO_CONTENT_LENGTH = 0;
inline constexpr std::uint32_t MAXIMUM_NON_SURROGATE_VALUE = 65535;

// UTF-16 code units of UTF-8 `text` (a character above U+FFFF counts 2).
[[nodiscard]] std::int64_t utf16_length(std::string_view text);
// The characters of UTF-8 `text` that the UTF-16 range from `offset` up
// to, not including, `offset + length` touches. A range edge inside a
// surrogate pair moves out to the character's boundary, so its character is
// kept whole: no half character is produced, and a non-empty range never
// yields an empty text.
[[nodiscard]] std::string utf16_slice(std::string_view text, std::int64_t offset, std::int64_t length);

class BatchUpdateRequest {
 public:
  virtual ~BatchUpdateRequest() = default;
  [[nodiscard]] virtual std::int64_t length() const = 0;
  [[nodiscard]] virtual json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const = 0;
};

class InsertText final : public BatchUpdateRequest {
 public:
  explicit InsertText(std::string text) : text(std::move(text)) {}
  // Characters that UTF-16 stores as a surrogate pair.
  [[nodiscard]] std::int64_t get_utf16_surrogate_pairs() const;
  [[nodiscard]] std::int64_t length() const override;
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::string text;  // UTF-8
};

class InsertPageBreak final : public BatchUpdateRequest {
 public:
  [[nodiscard]] std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
};

// A footnote reference; `contents` is written into the new footnote later.
class CreateFootnote final : public BatchUpdateRequest {
 public:
  explicit CreateFootnote(StructuralElements contents) : contents(std::move(contents)) {}
  [[nodiscard]] std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  StructuralElements contents;
};

class UpdateTextStyle final : public BatchUpdateRequest {
 public:
  explicit UpdateTextStyle(json::Object style, std::int64_t style_length = 1)
      : style(std::move(style)), style_length(style_length) {}
  [[nodiscard]] std::int64_t length() const override { return style_length; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  // Nothing to set, or nothing to set it on: Docs refuses such a request (an
  // empty "fields" mask or range), so it is never sent.
  [[nodiscard]] bool changes_nothing() const { return style.empty() || style_length <= 0; }

  json::Object style;
  std::int64_t style_length;
};

class UpdateParagraphStyle final : public BatchUpdateRequest {
 public:
  explicit UpdateParagraphStyle(json::Object style, std::int64_t style_length = 1)
      : style(std::move(style)), style_length(style_length) {}
  [[nodiscard]] std::int64_t length() const override { return style_length; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  // As UpdateTextStyle::changes_nothing.
  [[nodiscard]] bool changes_nothing() const { return style.empty() || style_length <= 0; }

  json::Object style;
  std::int64_t style_length;
};

inline constexpr std::string_view DEFAULT_BULLET_PRESET = "BULLET_DISC_CIRCLE_SQUARE";

class CreateParagraphBullet final : public BatchUpdateRequest {
 public:
  explicit CreateParagraphBullet(std::int64_t length, std::string bullet_preset = std::string(DEFAULT_BULLET_PRESET))
      : content_length(length), bullet_preset(std::move(bullet_preset)) {}
  [[nodiscard]] std::int64_t length() const override { return content_length; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::int64_t content_length;
  std::string bullet_preset;
};

class InsertInlineImage final : public BatchUpdateRequest {
 public:
  InsertInlineImage(std::string image_uri, json::Value size) : image_uri(std::move(image_uri)), size(std::move(size)) {}
  [[nodiscard]] std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::string image_uri;
  json::Value size;
};

class InsertTable final : public BatchUpdateRequest {
 public:
  InsertTable(std::int64_t rows, std::int64_t columns) : rows(rows), columns(columns) {}
  [[nodiscard]] std::int64_t length() const override { return DEFAULT_ELEMENT_LENGTH + rows + rows * columns; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::int64_t rows;
  std::int64_t columns;
};

class UpdateTableColumnProperties final : public BatchUpdateRequest {
 public:
  UpdateTableColumnProperties(std::int64_t column, json::Value properties)
      : column(column), properties(std::move(properties)) {}
  [[nodiscard]] std::int64_t length() const override { return NO_CONTENT_LENGTH; }
  [[nodiscard]] json::Object paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;

  std::int64_t column;
  json::Value properties;
};

}  // namespace vesk::google_docs::copy_content
