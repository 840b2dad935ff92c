// PDF text through poppler-cpp, page by page in reading order.

#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "host/logging.hpp"

#include <climits>
#include <memory>
#include <mutex>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace vesk::document {
namespace {

using Clock = std::chrono::steady_clock;

// poppler reports damage in a PDF on stderr by default; it belongs in our log.
void quiet_poppler() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { host::logger("document")->debug("poppler: {}", message); }, nullptr);
  });
}

// Lines without trailing blanks, CR LF as LF, no form feeds, no blank ends.
std::string tidy_page(const std::string& text) {
  std::string out;
  std::string line;
  auto flush_line = [&] {
    const auto end = line.find_last_not_of(" \t");
    out += end == std::string::npos ? std::string() : line.substr(0, end + 1);
    out += '\n';
    line.clear();
  };
  for (char c : text) {
    if (c == '\r' || c == '\f') continue;
    if (c == '\n') {
      flush_line();
    } else {
      line += c;
    }
  }
  flush_line();
  const auto first = out.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1);
}

}  // namespace

std::string pdf_to_markdown(std::string_view content, const MarkdownLimits& limits) {
  quiet_poppler();
  if (content.size() > static_cast<std::size_t>(INT_MAX)) throw DocumentError("The PDF is too large");
  const auto deadline = Clock::now() + limits.time_limit;
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(content.data(), static_cast<int>(content.size())));
  if (!document) throw DocumentError("The PDF is damaged or not a PDF");
  if (document->is_locked()) throw DocumentError("The PDF is protected by a password");
  const int pages = document->pages();
  if (pages < 0 || static_cast<std::size_t>(pages) > limits.max_pdf_pages) {
    throw DocumentError("The PDF has more than " + std::to_string(limits.max_pdf_pages) + " pages");
  }
  std::string markdown;
  for (int index = 0; index < pages; ++index) {
    if (Clock::now() >= deadline) {
      throw DocumentError("Reading the PDF took longer than " +
                          describe_time_limit(limits.time_limit));
    }
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    const std::string text = tidy_page(std::string(utf8.begin(), utf8.end()));
    if (text.empty()) continue;
    if (!markdown.empty()) markdown += "\n\n";
    markdown += text;
    if (markdown.size() > limits.max_output_bytes) {
      throw DocumentError("The PDF's text exceeds " + std::to_string(limits.max_output_bytes) + " bytes");
    }
  }
  if (!markdown.empty()) markdown += '\n';
  return markdown;
}

}  // namespace vesk::document
