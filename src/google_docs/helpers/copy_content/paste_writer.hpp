#pragma once
// The write half of the copy engine: judges where the destination index
// stands (inside a paragraph, at its newline, or between elements), keeps a
// pasted paragraph that merges into a destination paragraph from imposing its
// style or bullet, sends every request as one batch update, then fills each
// footnote it created with one batch update of its own.

#include "google_docs/helpers/copy_content/structural_elements.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::google_docs::services {
class GoogleDocsDocumentsService;
}

namespace vesk::google_docs::copy_content {

enum class PasteLocationCategory { INSIDE_PARAGRAPH, APPEND_PARAGRAPH, NEW_PARAGRAPH };

// "inside_paragraph", "append_paragraph", "outside_paragraph".
[[nodiscard]] std::string_view to_string(PasteLocationCategory category);

// Where copied footnote content starts in its new footnote.
inline constexpr std::int64_t PASTE_LOCATION_START_DOCUMENT_INDEX = 1;

// Decided by the first top-level element that the index touches; 400
// "Invalid paste location: N. Document index out of range." otherwise.
[[nodiscard]] PasteLocationCategory get_paste_location_category(const json::Object& paste_destination_body,
                                                                std::int64_t paste_location);

// The first and last paragraph rules, in place. A bullet group emptied by
// them is dropped, so nothing zero-length is sent.
void prevent_merged_paragraph_styles(StructuralElements& elements, PasteLocationCategory category);

class DocumentPasteWriter {
 public:
  explicit DocumentPasteWriter(const services::GoogleDocsDocumentsService& service) : service_(service) {}

  // The pasted range (start, end); nothing to paste sends nothing and
  // answers (paste_location, paste_location). A refused footnote batch fails with
  // Google's status and a message saying what was written before it.
  [[nodiscard]] std::pair<std::int64_t, std::int64_t> execute(const std::string& document_id,
                                                              const json::Object& paste_document_body,
                                                              std::int64_t paste_location,
                                                              StructuralElements batch_update_requests) const;

 private:
  struct Written {
    json::Value answer;
    std::vector<StructuralElements> footnotes;
    std::int64_t start = 0;
    std::int64_t end = 0;
  };

  Written process_requests(const std::string& document_id, StructuralElements elements, std::int64_t paste_location,
                           PasteLocationCategory category, const SegmentId& segment_id = std::nullopt) const;

  const services::GoogleDocsDocumentsService& service_;
};

}  // namespace vesk::google_docs::copy_content
