#pragma once
// Markdown from the raw bytes of a PDF, DOCX or PPTX document, the format told
// from the bytes alone: PDF text through poppler, DOCX through pandoc in its
// sandbox, PPTX slide text (in slide order) read from the archive's XML.

#include "document/zip_archive.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::document {

struct MarkdownLimits {
  // A conversion that takes longer is stopped (pandoc is killed; PDF and PPTX
  // reading stops at the next page or slide).
  std::chrono::milliseconds time_limit{60'000};
  std::size_t max_output_bytes = 16UL << 20;
  std::size_t max_pdf_pages = 5'000;
  ArchiveLimits archive;
};

enum class DocumentFormat { pdf, docx, pptx, unknown };

[[nodiscard]] DocumentFormat recognise_format(std::string_view content);

// The document as Markdown. DocumentError when the format is none of the
// three, the content is damaged or encrypted, or a limit is reached.
[[nodiscard]] std::string to_markdown(std::string_view content, const MarkdownLimits& limits = {});

[[nodiscard]] std::string pdf_to_markdown(std::string_view content, const MarkdownLimits& limits = {});
[[nodiscard]] std::string docx_to_markdown(std::string_view content, const MarkdownLimits& limits = {});
[[nodiscard]] std::string pptx_to_markdown(std::string_view content, const MarkdownLimits& limits = {});

}  // namespace vesk::document
