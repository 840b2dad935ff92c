#include "google_docs/helpers/copy_content/paste_writer.hpp"

#include "google/client/errors.hpp"
#include "google_docs/utils/google_json.hpp"
#include "google_docs/services/documents.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "web/stop_answer.hpp"

namespace vesk::google_docs::copy_content {
namespace {

void prevent_first_paragraph_style_and_numbering(StructuralElements& elements, PasteLocationCategory category) {
  if (elements.empty() || category == PasteLocationCategory::NEW_PARAGRAPH) return;
  if (auto* group = dynamic_cast<BulletGroupParagraph*>(elements.front().get())) {
    if (group->elements.empty()) return;
    elements.insert(elements.begin(), group->remove_first_paragraph());
  } else if (auto* paragraph = dynamic_cast<Paragraph*>(elements.front().get())) {
    paragraph->prevent_update_paragraph_style();
  }
}

void prevent_last_ignored_paragraph_style_and_numbering(StructuralElements& elements,
                                                        PasteLocationCategory category) {
  if (elements.empty() || category == PasteLocationCategory::APPEND_PARAGRAPH) return;
  if (auto* group = dynamic_cast<BulletGroupParagraph*>(elements.back().get())) {
    if (group->elements.empty() || !group->elements.back().first->is_open()) return;
    auto paragraph = group->remove_last_paragraph();
    paragraph->prevent_update_paragraph_style();
    elements.push_back(std::move(paragraph));
  } else if (auto* paragraph = dynamic_cast<Paragraph*>(elements.back().get())) {
    if (paragraph->is_open()) paragraph->prevent_update_paragraph_style();
  }
}

void drop_empty_groups(StructuralElements& elements) {
  std::erase_if(elements, [](const StructuralElementPtr& element) {
    const auto* group = dynamic_cast<const BulletGroupParagraph*>(element.get());
    return group != nullptr && group->elements.empty();
  });
}

std::vector<std::string> get_footnote_id_replies(const json::Array& replies) {
  std::vector<std::string> ids;
  for (const auto& reply : replies) {
    const auto* object = reply.if_object();
    const auto* created = object != nullptr ? object->if_contains("createFootnote") : nullptr;
    if (created != nullptr) ids.push_back(required_string(as_object(*created, "createFootnote"), "footnoteId"));
  }
  return ids;
}

}  // namespace

std::string_view to_string(PasteLocationCategory category) {
  switch (category) {
    case PasteLocationCategory::INSIDE_PARAGRAPH:
      return "inside_paragraph";
    case PasteLocationCategory::APPEND_PARAGRAPH:
      return "append_paragraph";
    case PasteLocationCategory::NEW_PARAGRAPH:
      return "outside_paragraph";
  }
  return "outside_paragraph";
}

PasteLocationCategory get_paste_location_category(const json::Object& paste_destination_body,
                                                  std::int64_t paste_location) {
  for (const auto& value : array_or_empty(paste_destination_body, "content")) {
    const json::Object& item = as_object(value, "content");
    const std::int64_t start = int_or(item, "startIndex", 0);
    const std::int64_t end = int_or(item, "endIndex", 0);
    if (paste_location == end - 1) return PasteLocationCategory::APPEND_PARAGRAPH;
    if (start <= paste_location && paste_location < end - 1) return PasteLocationCategory::INSIDE_PARAGRAPH;
    if (paste_location == end) return PasteLocationCategory::NEW_PARAGRAPH;
  }
  throw host::BadRequestException("Invalid paste location: " + std::to_string(paste_location) +
                                  ". Document index out of range.");
}

void prevent_merged_paragraph_styles(StructuralElements& elements, PasteLocationCategory category) {
  prevent_first_paragraph_style_and_numbering(elements, category);
  // A group of one paragraph has just lost it to the front of the list.
  drop_empty_groups(elements);
  prevent_last_ignored_paragraph_style_and_numbering(elements, category);
  drop_empty_groups(elements);
}

DocumentPasteWriter::Written DocumentPasteWriter::process_requests(const std::string& document_id,
                                                                   StructuralElements elements,
                                                                   std::int64_t paste_location,
                                                                   PasteLocationCategory category,
                                                                   const SegmentId& segment_id) const {
  prevent_merged_paragraph_styles(elements, category);
  Written written;
  json::Array batch_updates;
  std::int64_t paste_index = paste_location;
  for (const auto& element : elements) {
    for (auto& request : element->paste(paste_index, segment_id)) batch_updates.push_back(std::move(request));
    paste_index += element->length();
    for (auto& footnote : element->get_footnotes_post_requests()) written.footnotes.push_back(std::move(footnote));
  }
  // Docs refuses a batch without requests; copying nothing is done without one.
  if (!batch_updates.empty()) {
    written.answer = service_.batch_update_document(
        {{"documentId", document_id}, {"body", json::Object{{"requests", std::move(batch_updates)}}}});
  }
  written.start = paste_location;
  written.end = paste_index;
  return written;
}

std::pair<std::int64_t, std::int64_t> DocumentPasteWriter::execute(const std::string& document_id,
                                                                   const json::Object& paste_document_body,
                                                                   std::int64_t paste_location,
                                                                   StructuralElements batch_update_requests) const {
  const PasteLocationCategory category = get_paste_location_category(paste_document_body, paste_location);
  Written main = process_requests(document_id, std::move(batch_update_requests), paste_location, category);
  const json::Object* answer = main.answer.if_object();
  static const json::Array kNoReplies;
  const json::Array& replies = answer != nullptr ? array_or_empty(*answer, "replies") : kNoReplies;
  const std::vector<std::string> footnote_ids = get_footnote_id_replies(replies);
  for (std::size_t i = 0; i < footnote_ids.size() && i < main.footnotes.size(); ++i) {
    // The content is in the document already; say so rather than look as if nothing happened.
    const auto partly_pasted = [&](const std::exception& error) {
      return host::VeskException(
          "Content was pasted at " + std::to_string(main.start) + " to " + std::to_string(main.end) + " and " +
              std::to_string(i) + " of " + std::to_string(footnote_ids.size()) +
              " footnotes were filled, but footnote " + footnote_ids[i] + " could not be filled: " + error.what(),
          web::status_for(error),
          json::Object{{"document_id", document_id},
                       {"paste_start_index", main.start},
                       {"paste_end_index", main.end},
                       {"footnotes_filled", static_cast<std::int64_t>(i)},
                       {"footnotes_created", static_cast<std::int64_t>(footnote_ids.size())}});
    };
    try {
      (void)process_requests(document_id, main.footnotes[i], PASTE_LOCATION_START_DOCUMENT_INDEX,
                             PasteLocationCategory::NEW_PARAGRAPH, footnote_ids[i]);
    } catch (const host::VeskException& error) {
      throw partly_pasted(error);
    } catch (const host::runtime::WorkStopped& error) {
      throw partly_pasted(error);
    }
  }
  return {main.start, main.end};
}

}  // namespace vesk::google_docs::copy_content
