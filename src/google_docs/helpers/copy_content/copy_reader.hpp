#pragma once
// The read half of the copy engine: a range of a source document's JSON
// becomes structural elements in document order. Paragraph runs are cut to
// the range in UTF-16 units; consecutive paragraphs of one list form a bullet
// group; a table is copied only when it lies wholly inside the range; smart
// chips become linked text; footnote references bring their footnote along.

#include "google_docs/helpers/copy_content/structural_elements.hpp"
#include "google_docs/helpers/document_resources.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace vesk::google_docs::copy_content {

// Half-open range [start_index, end_index); no start is 1 (after the body's
// section break), no end runs to the segment's end. 400 "start_index must be
// less than end_index" when both are given the wrong way round.
class CopyIndex {
 public:
  explicit CopyIndex(std::optional<std::int64_t> start_index = std::nullopt,
                     std::optional<std::int64_t> end_index = std::nullopt);

  [[nodiscard]] std::int64_t start_index() const noexcept { return start_index_; }
  [[nodiscard]] const std::optional<std::int64_t>& end_index() const noexcept { return end_index_; }

 private:
  std::int64_t start_index_;
  std::optional<std::int64_t> end_index_;
};

// (offset, length) of the part of the element [element_start, element_end)
// inside the range.
[[nodiscard]] std::pair<std::int64_t, std::int64_t> calculate_offset_start_index_and_length(
    std::int64_t element_start, std::int64_t element_end, std::optional<std::int64_t> copy_start,
    std::optional<std::int64_t> copy_end);

// How deep segments may nest (tables in table cells, footnotes with their
// references): reading, and every later walk of what was read, recurses once
// per level on the route's fiber, and a footnote may even name itself. Beyond
// what people build in Docs, and half of what a fiber's stack holds in a
// sanitizer build (whose frames are the largest) along the costliest path,
// a chain of footnotes.
inline constexpr std::size_t kMaxSegmentNesting = 20;

class DocumentCopyReader {
 public:
  // The body's elements in the range, and the resources of the whole document.
  [[nodiscard]] std::pair<StructuralElements, DocumentResources> read(const json::Object& document_data,
                                                                       const CopyIndex& copy_index) const;

  // One segment (a body, a table cell or a footnote) inside `depth` others.
  // 502 when segments nest more than kMaxSegmentNesting deep.
  [[nodiscard]] StructuralElements process_body(const json::Object& segment, const CopyIndex& copy_index,
                                                const DocumentResources& resources, std::size_t depth = 0) const;
};

}  // namespace vesk::google_docs::copy_content
