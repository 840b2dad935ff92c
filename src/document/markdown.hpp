#pragma once
// Markdown from the raw bytes of a PDF, DOCX or PPTX document, the format told
// from the bytes alone: PDF text through poppler in a child process of its own
// (the vesk-pdf-text program), DOCX through pandoc in its sandbox, PPTX slide
// text (in slide order) read from the archive's XML. PDF and DOCX conversions
// each hold one of conversion_slots() while they run.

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
  std::size_t max_output_bytes = 16UL << 20;
  std::size_t max_pdf_pages = 5'000;
  // Address space of the child that converts (pandoc, the PDF reader).
  unsigned long memory_bytes = 2UL << 30;
  ArchiveLimits archive;
};

enum class DocumentFormat { pdf, docx, pptx, unknown };

[[nodiscard]] DocumentFormat recognise_format(std::string_view content);

// The document as Markdown. DocumentError when the format is none of the
// three, the content is damaged or encrypted, or a limit is reached;
// host::BusyException (503) when every conversion slot is taken.
[[nodiscard]] std::string to_markdown(std::string_view content, const MarkdownLimits& limits = {});

[[nodiscard]] std::string pdf_to_markdown(std::string_view content, const MarkdownLimits& limits = {});
[[nodiscard]] std::string docx_to_markdown(std::string_view content, const MarkdownLimits& limits = {});
[[nodiscard]] std::string pptx_to_markdown(std::string_view content, const MarkdownLimits& limits = {});

}  // namespace vesk::document
