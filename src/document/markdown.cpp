#include "document/markdown.hpp"

#include "document/errors.hpp"
#include "document/pandoc.hpp"
#include "host/runtime/blocking.hpp"
#include "json/json.hpp"

namespace vesk::document {
namespace {

constexpr std::string_view kZipMagic{"PK\x03\x04", 4};
// PDF readers accept the header anywhere in the first kilobyte.
constexpr std::size_t kPdfHeaderWindow = 1024;

}  // namespace

DocumentFormat recognise_format(std::string_view content, const ArchiveLimits& archive_limits) {
  if (content.substr(0, kPdfHeaderWindow).find("%PDF-") != std::string_view::npos) return DocumentFormat::pdf;
  if (!content.starts_with(kZipMagic)) return DocumentFormat::unknown;
  try {
    const ZipArchive archive{std::string(content), archive_limits};
    if (archive.contains("word/document.xml")) return DocumentFormat::docx;
    if (archive.contains("ppt/presentation.xml")) return DocumentFormat::pptx;
  } catch (const DocumentLimitError&) {
    throw;  // an archive too large to look into is refused for that, not for its format
  } catch (const DocumentError&) {
    // A damaged archive is no document we can read.
  }
  return DocumentFormat::unknown;
}

std::string to_markdown(std::string_view content, const MarkdownLimits& limits) {
  // Reading a document is long CPU work (and pandoc a subprocess): a fiber
  // has it done off its carrier.
  return host::runtime::run_blocking(host::runtime::Lane::conversion, [&] {
    switch (recognise_format(content, limits.archive)) {
      case DocumentFormat::pdf:
        return pdf_to_markdown(content, limits);
      case DocumentFormat::docx:
        return docx_to_markdown(content, limits);
      case DocumentFormat::pptx:
        return pptx_to_markdown(content, limits);
      case DocumentFormat::unknown:
        break;
    }
    throw DocumentError("The content is not a PDF, DOCX or PPTX document");
  });
}

std::string docx_to_markdown(std::string_view content, const MarkdownLimits& limits) {
  PandocRun run{.from = "docx",
                .to = "gfm",
                .extra_args = {"--wrap=none"},
                .isolation = PandocIsolation::sandbox,
                .limits = {.time_limit = limits.time_limit,
                           .max_output_bytes = limits.max_output_bytes,
                           .memory_bytes = limits.memory_bytes}};
  std::string markdown = run_pandoc(content, run);
  // pandoc's cap is on the bytes it writes; the text's cap is on what it will be answered as.
  if (json::string_literal_size(markdown) - 2 > limits.max_output_bytes) {
    throw DocumentError("pandoc's output exceeds " + std::to_string(limits.max_output_bytes) + " bytes");
  }
  return markdown;
}

}  // namespace vesk::document
