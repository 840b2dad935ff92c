#pragma once
// Markdown from the raw bytes of a PDF, DOCX or PPTX document, the format told
// from the bytes alone: PDF text through poppler in a child process of its own
// (the vesk-pdf-text program), DOCX through pandoc in its sandbox, PPTX slide
// text (in slide order) read from the archive's XML in this process. Every
// conversion holds a permit of conversion_permits() while it runs.

#include "document/zip_archive.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::document {

struct MarkdownLimits {
  // A conversion that takes longer is stopped (pandoc and the PDF reader are
  // killed; PPTX reading stops at the next slide).
  std::chrono::milliseconds time_limit{60'000};
  // The text counted as it stands in a JSON answer, escapes included: a control
  // character is one byte of text and six of the answer.
  std::size_t max_output_bytes = 16UL << 20;
  std::size_t max_pdf_pages = 5'000;
  // Address space of the child that converts (pandoc, the PDF reader).
  unsigned long memory_bytes = 2UL << 30;
  // PPTX is read in this process, one part at a time, and what it holds at
  // once is bounded by these: a part unpacks to at most
  // archive.max_entry_bytes, its parse takes at most max_pptx_parse_bytes,
  // and the text at most max_output_bytes. At the defaults one presentation,
  // however hostile, holds under 200 MiB besides its own bytes.
  std::size_t max_pptx_parse_bytes = 96UL << 20;
  ArchiveLimits archive{.max_entry_bytes = 16UL << 20};
};

enum class DocumentFormat { pdf, docx, pptx, unknown };

// DocumentLimitError for a zip archive of more entries than `archive` allows.
[[nodiscard]] DocumentFormat recognise_format(std::string_view content, const ArchiveLimits& archive = {});

// The document as Markdown. DocumentError when the format is none of the
// three, the content is damaged or encrypted, or a limit is reached (a zip
// archive with more entries than archive.max_entries is refused naming that
// limit, whatever it holds);
// host::runtime::WorkRefused (permits_taken) when no conversion permit came free in its turn within its time.
[[nodiscard]] std::string to_markdown(std::string_view content, const MarkdownLimits& limits = {});

[[nodiscard]] std::string pdf_to_markdown(std::string_view content, const MarkdownLimits& limits = {});
[[nodiscard]] std::string docx_to_markdown(std::string_view content, const MarkdownLimits& limits = {});
[[nodiscard]] std::string pptx_to_markdown(std::string_view content, const MarkdownLimits& limits = {});

}  // namespace vesk::document
