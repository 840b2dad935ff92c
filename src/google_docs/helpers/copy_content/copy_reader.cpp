#include "google_docs/helpers/copy_content/copy_reader.hpp"

#include "common/dict.hpp"
#include "google_docs/utils/google_json.hpp"
#include "host/errors.hpp"

#include <algorithm>
#include <string>

namespace vesk::google_docs::copy_content {
namespace {

// The list a paragraph belongs to (none outside lists) and its nesting level.
struct BulletData {
  std::optional<std::string> list_id;
  std::int64_t nesting_level = 0;
};

std::pair<std::int64_t, std::int64_t> start_and_end(const json::Object& item) {
  return {int_or(item, "startIndex", 0), int_or(item, "endIndex", 0)};
}

json::Object combined_with(const json::Object& style, const json::Object& template_text_style) {
  return common::combine_dict_recursive(style, template_text_style);
}

ParagraphElement element_with_style(std::shared_ptr<BatchUpdateRequest> element, json::Object style) {
  const std::int64_t length = element->length();
  return {std::move(element), std::make_shared<UpdateTextStyle>(std::move(style), length)};
}

json::Object link_style(const std::string& url) {
  return {{"link", json::Object{{"url", url}}},
          {"underline", true},
          {"foregroundColor",
           json::Object{{"color", json::Object{{"rgbColor", json::Object{{"red", 0}, {"green", 0}, {"blue", 1}}}}}}}};
}

ParagraphElement linked_text(const std::string& text, const std::string& url, const json::Object& template_text_style) {
  return element_with_style(std::make_shared<InsertText>(text), combined_with(link_style(url), template_text_style));
}

// Table cells and footnotes never start a new page.
void remove_page_break_befores(StructuralElements& elements) {
  const auto strip = [](Paragraph& paragraph) {
    if (paragraph.style) paragraph.style->style.stable_erase("pageBreakBefore");
  };
  for (auto& element : elements) {
    if (auto* paragraph = dynamic_cast<Paragraph*>(element.get())) {
      strip(*paragraph);
    } else if (auto* group = dynamic_cast<BulletGroupParagraph*>(element.get())) {
      for (auto& entry : group->elements) strip(*entry.first);
    } else if (auto* table = dynamic_cast<Table*>(element.get())) {
      for (auto& row : table->contents) {
        for (auto& cell : row) remove_page_break_befores(cell);
      }
    }
  }
}

class Walk {
 public:
  Walk(const DocumentCopyReader& reader, const DocumentResources& resources, std::size_t depth)
      : reader_(reader), resources_(resources), depth_(depth) {}

  std::pair<StructuralElementPtr, BulletData> process_content(const json::Object& content,
                                                              const CopyIndex& copy_index) const {
    if (const auto* paragraph = content.if_contains("paragraph")) {
      return process_paragraph(as_object(*paragraph, "paragraph"), copy_index);
    }
    if (const auto* table = content.if_contains("table")) {
      const auto [start, end] = start_and_end(content);
      if (copy_index.start_index() > start || (copy_index.end_index() && *copy_index.end_index() < end)) return {};
      return {process_table(as_object(*table, "table"), copy_index), {}};
    }
    return {};
  }

 private:
  std::pair<StructuralElementPtr, BulletData> process_paragraph(const json::Object& paragraph,
                                                                const CopyIndex& copy_index) const {
    const json::Object& paragraph_style = object_or_empty(paragraph, "paragraphStyle");
    const json::Object* named = nullptr;
    if (const auto* type = paragraph_style.if_contains("namedStyleType"); type != nullptr && type->is_string()) {
      if (const auto* found = resources_.styles.if_contains(type->as_string())) named = &as_object(*found, "styles");
    }
    static const json::Object kEmpty;
    const json::Object& template_text_style = named ? object_or_empty(*named, "text_style") : kEmpty;
    const json::Object& template_paragraph_style = named ? object_or_empty(*named, "paragraph_style") : kEmpty;

    auto elements = process_paragraph_elements(required_array(paragraph, "elements"), template_text_style, copy_index);
    if (elements.empty()) return {};
    const json::Object style = common::combine_dict_recursive(paragraph_style, template_paragraph_style);
    BulletData bullet;
    if (const auto* value = paragraph.if_contains("bullet")) {
      const json::Object& data = as_object(*value, "bullet");
      bullet.list_id = required_string(data, "listId");
      bullet.nesting_level = int_or(data, "nestingLevel", 0);
    }
    return {std::make_shared<Paragraph>(std::move(elements), style), bullet};
  }

  std::vector<ParagraphElement> process_paragraph_elements(const json::Array& elements,
                                                           const json::Object& template_text_style,
                                                           const CopyIndex& copy_index) const {
    std::vector<ParagraphElement> out;
    for (const auto& value : elements) {
      const json::Object& element = as_object(value, "elements");
      const auto [start, end] = start_and_end(element);
      if (end <= copy_index.start_index()) continue;
      if (copy_index.end_index() && start >= *copy_index.end_index()) break;
      const auto [offset, length] =
          calculate_offset_start_index_and_length(start, end, copy_index.start_index(), copy_index.end_index());
      if (auto made = process_element(element, template_text_style, offset, length)) out.push_back(std::move(*made));
    }
    return out;
  }

  // The last kind present decides, as Docs gives each element one kind.
  std::optional<ParagraphElement> process_element(const json::Object& element, const json::Object& template_text_style,
                                                  std::int64_t offset, std::int64_t length) const {
    std::optional<ParagraphElement> result;
    if (const auto* run = element.if_contains("textRun")) {
      const json::Object& text_run = as_object(*run, "textRun");
      std::string text = utf16_slice(required_string(text_run, "content"), offset, length);
      // Docs refuses an insert without text; an empty run adds nothing anyway.
      if (!text.empty()) {
        result = element_with_style(std::make_shared<InsertText>(std::move(text)),
                                    combined_with(required_object(text_run, "textStyle"), template_text_style));
      }
    }
    if (const auto* link = element.if_contains("richLink")) {
      const json::Object& properties = required_object(as_object(*link, "richLink"), "richLinkProperties");
      result = linked_text(required_string(properties, "title"), required_string(properties, "uri"),
                           template_text_style);
    }
    if (const auto* person = element.if_contains("person")) {
      const json::Object& properties = required_object(as_object(*person, "person"), "personProperties");
      result = linked_text(required_string(properties, "name"), "mailto:" + required_string(properties, "email"),
                           template_text_style);
    }
    if (const auto* page_break = element.if_contains("pageBreak")) {
      result = element_with_style(
          std::make_shared<InsertPageBreak>(),
          combined_with(required_object(as_object(*page_break, "pageBreak"), "textStyle"), template_text_style));
    }
    if (const auto* inline_object = element.if_contains("inlineObjectElement")) {
      const json::Object& object = as_object(*inline_object, "inlineObjectElement");
      const std::string id = required_string(object, "inlineObjectId");
      const json::Object& text_style = required_object(object, "textStyle");
      // Only images are recorded; any other embedded object is not copied.
      if (const auto* image = resources_.inline_images.if_contains(id)) {
        const json::Object& found = image->as_object();
        result = element_with_style(
            std::make_shared<InsertInlineImage>(std::string(found.at("uri").as_string()), found.at("size")),
            combined_with(text_style, template_text_style));
      } else {
        result.reset();
      }
    }
    if (const auto* reference = element.if_contains("footnoteReference")) {
      const json::Object& object = as_object(*reference, "footnoteReference");
      const std::string id = required_string(object, "footnoteId");
      const json::Object& text_style = required_object(object, "textStyle");
      StructuralElements contents =
          reader_.process_body(required_object(resources_.footnotes, id), CopyIndex(), resources_, depth_ + 1);
      remove_page_break_befores(contents);
      result = element_with_style(std::make_shared<CreateFootnote>(std::move(contents)),
                                  combined_with(text_style, template_text_style));
    }
    return result;
  }

  StructuralElementPtr process_table(const json::Object& table, const CopyIndex& copy_index) const {
    const json::Array& column_properties = array_or_empty(object_or_empty(table, "tableStyle"), "tableColumnProperties");
    std::vector<Table::Row> contents;
    for (const auto& row_value : required_array(table, "tableRows")) {
      Table::Row row;
      for (const auto& cell_value : required_array(as_object(row_value, "tableRows"), "tableCells")) {
        const json::Object& cell = as_object(cell_value, "tableCells");
        // The cell's closing newline stays behind: the new cell has its own.
        StructuralElements cell_contents =
            reader_.process_body(cell, CopyIndex(copy_index.start_index(), int_or(cell, "endIndex", 0) - 1), resources_,
                                 depth_ + 1);
        remove_page_break_befores(cell_contents);
        row.push_back(std::move(cell_contents));
      }
      contents.push_back(std::move(row));
    }
    return std::make_shared<Table>(int_or(table, "rows", 0), int_or(table, "columns", 0), column_properties,
                                   std::move(contents));
  }

  const DocumentCopyReader& reader_;
  const DocumentResources& resources_;
  std::size_t depth_;
};

}  // namespace

CopyIndex::CopyIndex(std::optional<std::int64_t> start_index, std::optional<std::int64_t> end_index)
    : start_index_(start_index.value_or(1)), end_index_(end_index) {
  if (end_index_ && start_index_ >= *end_index_) throw host::BadRequestException("start_index must be less than end_index");
}

std::pair<std::int64_t, std::int64_t> calculate_offset_start_index_and_length(std::int64_t element_start,
                                                                              std::int64_t element_end,
                                                                              std::optional<std::int64_t> copy_start,
                                                                              std::optional<std::int64_t> copy_end) {
  const std::int64_t offset = copy_start ? std::max<std::int64_t>(*copy_start - element_start, 0) : 0;
  std::int64_t length = element_end - element_start;
  if (copy_end) length -= std::max<std::int64_t>(element_end - *copy_end, 0);
  return {offset, length - offset};
}

std::pair<StructuralElements, DocumentResources> DocumentCopyReader::read(const json::Object& document_data,
                                                                           const CopyIndex& copy_index) const {
  DocumentResources resources = get_document_resources(document_data);
  StructuralElements elements = process_body(object_or_empty(document_data, "body"), copy_index, resources);
  return {std::move(elements), std::move(resources)};
}

StructuralElements DocumentCopyReader::process_body(const json::Object& segment, const CopyIndex& copy_index,
                                                    const DocumentResources& resources, std::size_t depth) const {
  if (depth > kMaxSegmentNesting) {
    throw host::VeskException("Google answered a document whose tables and footnotes nest more than " +
                                  std::to_string(kMaxSegmentNesting) + " deep",
                              502);
  }
  StructuralElements result;
  const auto* content = segment.if_contains("content");
  if (content == nullptr || content->is_null()) return result;
  const Walk walk(*this, resources, depth);
  std::vector<BulletGroupParagraph::Entry> pending;
  std::optional<std::string> current_list;
  const auto close_group = [&] {
    if (pending.empty()) return;
    std::optional<std::string> preset;
    if (const auto* found = current_list ? resources.list_bullet_formats.if_contains(*current_list) : nullptr) {
      preset = std::string(found->as_string());
    }
    result.push_back(std::make_shared<BulletGroupParagraph>(std::move(pending), std::move(preset)));
    pending.clear();
  };
  for (const auto& value : array_or_empty(segment, "content")) {
    const json::Object& element = as_object(value, "content");
    const auto [start, end] = start_and_end(element);
    if (end <= copy_index.start_index()) continue;
    if (copy_index.end_index() && start >= *copy_index.end_index()) break;
    auto [structure, bullet] = walk.process_content(element, copy_index);
    if (!structure) continue;
    if (bullet.list_id != current_list) close_group();
    if (!bullet.list_id) {
      result.push_back(std::move(structure));
    } else {
      pending.emplace_back(std::static_pointer_cast<Paragraph>(structure), bullet.nesting_level);
    }
    current_list = bullet.list_id;
  }
  close_group();
  return result;
}

}  // namespace vesk::google_docs::copy_content
