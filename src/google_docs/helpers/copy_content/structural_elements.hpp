#pragma once
// The structural elements of copied content: a plain paragraph, a run of list
// paragraphs (bullet group) and a table. Each writes all its requests for a
// running destination index (`paste`), says how far the index moves once they
// are applied (`length`), and hands over the contents of the footnotes its
// requests create, in the order of their createFootnote requests.

#include "google_docs/helpers/copy_content/requests.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::google_docs::copy_content {

inline constexpr std::int64_t DEFAULT_STRUCTURAL_ELEMENT_LENGTH = 1;
inline constexpr std::int64_t TABLE_START_OFFSET_FROM_TRUE_LOCATION = 2;

// One piece of a paragraph's content with the text style of what it inserts.
// The element is an InsertText, InsertInlineImage, InsertPageBreak or
// CreateFootnote.
class ParagraphElement {
 public:
  ParagraphElement(std::shared_ptr<BatchUpdateRequest> element, std::shared_ptr<UpdateTextStyle> style)
      : element_(std::move(element)), style_(std::move(style)) {}

  [[nodiscard]] const std::shared_ptr<BatchUpdateRequest>& get_element() const noexcept { return element_; }
  [[nodiscard]] const std::shared_ptr<UpdateTextStyle>& get_style() const noexcept { return style_; }

 private:
  std::shared_ptr<BatchUpdateRequest> element_;
  std::shared_ptr<UpdateTextStyle> style_;
};

class StructuralElement {
 public:
  virtual ~StructuralElement() = default;
  [[nodiscard]] virtual std::int64_t length() const = 0;
  [[nodiscard]] virtual json::Array paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const = 0;
  [[nodiscard]] virtual std::vector<StructuralElements> get_footnotes_post_requests() const = 0;
};

class Paragraph final : public StructuralElement {
 public:
  // The style is copied without "headingId" (heading ids belong to the
  // source document) and covers the paragraph's length at construction.
  Paragraph(std::vector<ParagraphElement> elements, const json::Object& style);

  // The paragraph joins a destination paragraph, whose style stays.
  void prevent_update_paragraph_style() { style.reset(); }

  [[nodiscard]] std::int64_t length() const override;
  // Inserts, then the paragraph style, then each element's text style; a
  // style that sets nothing is left out (Docs refuses an empty mask).
  [[nodiscard]] json::Array paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  [[nodiscard]] std::vector<StructuralElements> get_footnotes_post_requests() const override;

  // True when the paragraph does not end with its own newline (its last
  // element is not text ending in "\n"): it merges with what follows.
  [[nodiscard]] bool is_open() const;

  std::vector<ParagraphElement> elements;
  std::optional<UpdateParagraphStyle> style;
};

class BulletGroupParagraph final : public StructuralElement {
 public:
  using Entry = std::pair<std::shared_ptr<Paragraph>, std::int64_t>;  // paragraph, nesting level

  // An empty preset becomes DEFAULT_BULLET_PRESET.
  BulletGroupParagraph(std::vector<Entry> elements, std::optional<std::string> bullet_preset);

  // Take the first or last paragraph out; std::out_of_range on an empty group.
  std::shared_ptr<Paragraph> remove_first_paragraph();
  std::shared_ptr<Paragraph> remove_last_paragraph();

  // The paragraphs' lengths; the nesting tabs are removed by the bullets.
  [[nodiscard]] std::int64_t length() const override;
  // Inserts (each paragraph led by one tab per nesting level), one
  // createParagraphBullets over them, then paragraph and text styles. A
  // group left without paragraphs writes nothing: Docs refuses empty ranges.
  [[nodiscard]] json::Array paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  [[nodiscard]] std::vector<StructuralElements> get_footnotes_post_requests() const override;

  std::vector<Entry> elements;
  std::string bullet_preset;
};

class Table final : public StructuralElement {
 public:
  using Cell = StructuralElements;
  using Row = std::vector<Cell>;

  Table(std::int64_t rows, std::int64_t columns, const json::Array& column_properties, std::vector<Row> contents);

  [[nodiscard]] std::int64_t length() const override;
  [[nodiscard]] json::Array paste(std::int64_t index, const SegmentId& segment_id = std::nullopt) const override;
  [[nodiscard]] std::vector<StructuralElements> get_footnotes_post_requests() const override;

  std::int64_t rows;
  std::int64_t columns;
  std::vector<UpdateTableColumnProperties> column_properties;
  std::vector<Row> contents;
};

}  // namespace vesk::google_docs::copy_content
