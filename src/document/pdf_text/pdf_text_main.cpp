// vesk-pdf-text FILE MAX_PAGES MAX_BYTES OUTPUT: the text of a PDF, page by
// page in reading order, as Markdown written to OUTPUT (protocol.hpp). The server starts it as
// a child under limits, so poppler's work on a hostile file ends with it.

#include "document/pdf_text/protocol.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <new>
#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace {

using vesk::document::pdf_text::kOutOfMemory;
using vesk::document::pdf_text::kRefused;
using vesk::document::pdf_text::kUsage;
// poppler reports damage in a PDF line by line; a few lines help whoever
// reads the server's debug log, thousands would only fill it.
constexpr int kPopplerMessageLimit = 20;

// Damage poppler reported while reading. A page whose content cannot be
// decoded yields no text and only such a report, so an empty result with one
// means the text could not be read, not that there is none.
int g_poppler_errors = 0;

int refuse(const std::string& message) {
  std::cerr << message << std::endl;
  return kRefused;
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

bool parse_count(const char* text, unsigned long long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0';
}

int read_pdf(const char* path, unsigned long long max_pages, unsigned long long max_bytes, const char* output) {
  poppler::set_debug_error_function(
      [](const std::string& message, void*) {
        if (g_poppler_errors++ < kPopplerMessageLimit) std::cerr << "poppler: " << message << '\n';
      },
      nullptr);
  std::ifstream in(path, std::ios::binary);
  if (!in) return refuse("The PDF could not be opened");
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (content.size() > static_cast<std::size_t>(INT32_MAX)) return refuse("The PDF is too large");
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(content.data(), static_cast<int>(content.size())));
  if (!document) return refuse("The PDF is damaged or not a PDF");
  if (document->is_locked()) return refuse("The PDF is protected by a password");
  const int pages = document->pages();
  if (pages < 0 || static_cast<unsigned long long>(pages) > max_pages) {
    return refuse("The PDF has more than " + std::to_string(max_pages) + " pages");
  }
  std::string markdown;
  for (int index = 0; index < pages; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) continue;
    const poppler::byte_array utf8 =
        page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
    const std::string text = tidy_page(std::string(utf8.begin(), utf8.end()));
    if (text.empty()) continue;
    if (!markdown.empty()) markdown += "\n\n";
    markdown += text;
    if (markdown.size() > max_bytes) return refuse("The PDF's text exceeds " + std::to_string(max_bytes) + " bytes");
  }
  if (markdown.empty() && g_poppler_errors > 0) return refuse("The PDF is damaged: its text could not be read");
  if (!markdown.empty()) markdown += '\n';
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << markdown << std::flush;
  return out ? 0 : refuse("The PDF's text could not be written");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long max_pages = 0;
  unsigned long long max_bytes = 0;
  if (argc != 5 || !parse_count(argv[2], max_pages) || !parse_count(argv[3], max_bytes)) {
    std::cerr << "usage: vesk-pdf-text FILE MAX_PAGES MAX_BYTES OUTPUT" << std::endl;
    return kUsage;
  }
  try {
    return read_pdf(argv[1], max_pages, max_bytes, argv[4]);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
}
