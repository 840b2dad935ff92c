#pragma once
// Small PDFs that cost a reader far more than their size: a content stream
// that inflates to many megabytes of text operations, and drawing objects
// (forms) that each draw the next many times, nested a few levels deep.

#include "document_fixtures.hpp"

#include <stdexcept>
#include <string>

#include <zlib.h>

namespace vesk::document::testing {

// A content stream as /FlateDecode holds it.
inline std::string deflated(const std::string& content) {
  uLongf size = compressBound(content.size());
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(content.data()),
                content.size(), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("zlib could not compress the content stream");
  }
  packed.resize(size);
  return packed;
}

// One page whose content stream inflates to `megabytes` of "(a) Tj", every
// glyph on the page; a reader spends about a second per 16 MiB (Release and
// sanitizer builds alike: the time is poppler's, which is not instrumented).
inline std::string pdf_with_huge_content_stream(std::size_t megabytes) {
  const std::string operation = "(a) Tj\n";
  std::string content = "BT /F1 12 Tf 72 720 Td\n";
  content.reserve(megabytes << 20);
  while (content.size() + operation.size() < (megabytes << 20)) content += operation;
  content += "ET";
  const std::string packed = deflated(content);
  return pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                         kPdfHelvetica,
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                         "/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
                         pdf_stream(packed, " /Filter /FlateDecode")});
}

// One page whose compressed content stream is damaged after its first bytes:
// a reader finds no text on it, only the damage.
inline std::string pdf_with_damaged_content_stream() {
  const std::string content = "BT /F1 12 Tf 72 720 Td (hello) Tj ET";
  std::string packed = deflated(content);
  packed.replace(2, 3, "\xff\xff\xff");  // the first deflate block's header
  return pdf_of_objects({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                         kPdfHelvetica,
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                         "/Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
                         pdf_stream(packed, " /Filter /FlateDecode")});
}

// One page that draws form 1, which draws form 2 `fanout` times, and so on
// down to a form that shows one word: fanout^(depth-1) words in all.
inline std::string pdf_of_nested_forms(int depth, int fanout) {
  std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
                                   kPdfHelvetica,
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font "
                                   "<< /F1 3 0 R >> /XObject << /X 6 0 R >> >> /Contents 5 0 R >>",
                                   pdf_stream("/X Do")};
  const std::string form = " /Type /XObject /Subtype /Form /BBox [0 0 612 792]";
  for (int level = 0; level < depth; ++level) {
    const int number = 6 + level;
    if (level + 1 == depth) {
      objects.push_back(
          pdf_stream("BT /F1 12 Tf 72 720 Td (x) Tj ET", form + " /Resources << /Font << /F1 3 0 R >> >>"));
      break;
    }
    std::string draws;
    for (int i = 0; i < fanout; ++i) draws += "/X Do\n";
    objects.push_back(pdf_stream(
        draws, form + " /Resources << /XObject << /X " + std::to_string(number + 1) + " 0 R >> >>"));
  }
  return pdf_of_objects(objects);
}

}  // namespace vesk::document::testing
