#include "google_docs/helpers/copy_content/structural_elements.hpp"

#include <stdexcept>

namespace vesk::google_docs::copy_content {
namespace {

void append(json::Array& out, json::Array more) {
  for (auto& item : more) out.push_back(std::move(item));
}

std::int64_t elements_length(const std::vector<ParagraphElement>& elements) {
  std::int64_t total = 0;
  for (const auto& element : elements) total += element.get_element()->length();
  return total;
}

void collect_footnotes(const std::vector<ParagraphElement>& elements, std::vector<StructuralElements>& out) {
  for (const auto& element : elements) {
    if (const auto* footnote = dynamic_cast<const CreateFootnote*>(element.get_element().get())) {
      out.push_back(footnote->contents);
    }
  }
}

}  // namespace

Paragraph::Paragraph(std::vector<ParagraphElement> elements, const json::Object& style) : elements(std::move(elements)) {
  json::Object copy = style;
  copy.stable_erase("headingId");  // keeps the order the fields mask follows
  this->style.emplace(std::move(copy), elements_length(this->elements));
}

std::int64_t Paragraph::length() const { return elements_length(elements); }

json::Array Paragraph::paste(std::int64_t index, const SegmentId& segment_id) const {
  json::Array result;
  json::Array text_styles;
  std::int64_t running = index;
  for (const auto& element : elements) {
    result.emplace_back(element.get_element()->paste(running, segment_id));
    const auto& text_style = element.get_style();
    if (!text_style->changes_nothing()) text_styles.emplace_back(text_style->paste(running, segment_id));
    running += element.get_element()->length();
  }
  if (style && !style->changes_nothing()) result.emplace_back(style->paste(index, segment_id));
  append(result, std::move(text_styles));
  return result;
}

std::vector<StructuralElements> Paragraph::get_footnotes_post_requests() const {
  std::vector<StructuralElements> out;
  collect_footnotes(elements, out);
  return out;
}

bool Paragraph::is_open() const {
  if (elements.empty()) return false;
  const auto* text = dynamic_cast<const InsertText*>(elements.back().get_element().get());
  return text == nullptr || text->text.empty() || text->text.back() != '\n';
}

BulletGroupParagraph::BulletGroupParagraph(std::vector<Entry> elements, std::optional<std::string> bullet_preset)
    : elements(std::move(elements)),
      bullet_preset(bullet_preset && !bullet_preset->empty() ? std::move(*bullet_preset)
                                                             : std::string(DEFAULT_BULLET_PRESET)) {}

std::shared_ptr<Paragraph> BulletGroupParagraph::remove_first_paragraph() {
  if (elements.empty()) throw std::out_of_range("bullet group without paragraphs");
  auto paragraph = elements.front().first;
  elements.erase(elements.begin());
  return paragraph;
}

std::shared_ptr<Paragraph> BulletGroupParagraph::remove_last_paragraph() {
  if (elements.empty()) throw std::out_of_range("bullet group without paragraphs");
  auto paragraph = elements.back().first;
  elements.pop_back();
  return paragraph;
}

std::int64_t BulletGroupParagraph::length() const {
  std::int64_t total = 0;
  for (const auto& [paragraph, level] : elements) total += paragraph->length();
  return total;
}

json::Array BulletGroupParagraph::paste(std::int64_t index, const SegmentId& segment_id) const {
  json::Array contents;
  json::Array styles;
  std::int64_t elements_index = index;
  std::int64_t style_index = index;
  for (const auto& [paragraph, nesting_level] : elements) {
    if (nesting_level > 0) {
      // Docs takes the nesting level from the leading tabs and removes them.
      const InsertText tabs(std::string(static_cast<std::size_t>(nesting_level), '\t'));
      contents.emplace_back(tabs.paste(elements_index, segment_id));
      elements_index += tabs.length();
    }
    if (paragraph->style && !paragraph->style->changes_nothing()) {
      styles.emplace_back(paragraph->style->paste(style_index, segment_id));
    }
    for (const auto& element : paragraph->elements) {
      contents.emplace_back(element.get_element()->paste(elements_index, segment_id));
      const auto& text_style = element.get_style();
      if (!text_style->changes_nothing()) styles.emplace_back(text_style->paste(style_index, segment_id));
      elements_index += element.get_element()->length();
      style_index += element.get_style()->length();
    }
  }
  json::Array result = std::move(contents);
  if (elements_index > index) {
    result.emplace_back(CreateParagraphBullet(elements_index - index, bullet_preset).paste(index, segment_id));
  }
  append(result, std::move(styles));
  return result;
}

std::vector<StructuralElements> BulletGroupParagraph::get_footnotes_post_requests() const {
  std::vector<StructuralElements> out;
  for (const auto& [paragraph, level] : elements) collect_footnotes(paragraph->elements, out);
  return out;
}

Table::Table(std::int64_t rows, std::int64_t columns, const json::Array& column_properties, std::vector<Row> contents)
    : rows(rows), columns(columns), contents(std::move(contents)) {
  std::int64_t column = 0;
  for (const auto& properties : column_properties) this->column_properties.emplace_back(column++, properties);
}

std::int64_t Table::length() const {
  std::int64_t total = TABLE_START_OFFSET_FROM_TRUE_LOCATION;
  for (const auto& row : contents) {
    total += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    for (const auto& cell : row) {
      total += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
      for (const auto& element : cell) total += element->length();
      total += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    }
  }
  return total + DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
}

json::Array Table::paste(std::int64_t index, const SegmentId& segment_id) const {
  json::Array result;
  result.emplace_back(InsertTable(rows, columns).paste(index, segment_id));
  for (const auto& properties : column_properties) {
    result.emplace_back(properties.paste(index + DEFAULT_STRUCTURAL_ELEMENT_LENGTH, segment_id));
  }
  std::int64_t running = index + TABLE_START_OFFSET_FROM_TRUE_LOCATION;
  for (std::int64_t i = 0; i < rows; ++i) {
    running += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    for (std::int64_t j = 0; j < columns; ++j) {
      running += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
      for (const auto& element : contents.at(static_cast<std::size_t>(i)).at(static_cast<std::size_t>(j))) {
        append(result, element->paste(running, segment_id));
        running += element->length();
      }
      running += DEFAULT_STRUCTURAL_ELEMENT_LENGTH;
    }
  }
  return result;
}

std::vector<StructuralElements> Table::get_footnotes_post_requests() const {
  std::vector<StructuralElements> out;
  for (const auto& row : contents) {
    for (const auto& cell : row) {
      for (const auto& element : cell) {
        for (auto& footnote : element->get_footnotes_post_requests()) out.push_back(std::move(footnote));
      }
    }
  }
  return out;
}

}  // namespace vesk::google_docs::copy_content
