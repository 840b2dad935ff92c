// fuzz-links: vesk_document src/google_docs/helpers/markdown/docx_cleanup.cpp src/google_docs/helpers/markdown/links.cpp src/google_docs/helpers/markdown/normalize.cpp src/google_docs/helpers/markdown/string_set_search.cpp
// fuzz-max-len: 1024
// Arbitrary bytes as a caller's Markdown for a Google Doc and the document
// part the converter made of it: Markdown, then (after a NUL byte) the part's
// body XML; without it, a body of one paragraph per Markdown line. Repeats are
// expanded, so nesting can go deep: raw OpenXML passes through the converter,
// so the caller shapes that part too. The cleanup and the link rebuilding must
// end in a part that reads back, or in a DocumentError for XML that does not
// parse; every link found is one the text holds.

#include "document/errors.hpp"
#include "document/xml.hpp"
#include "fuzz/harness/fuzz_input.hpp"
#include "google_docs/helpers/markdown/docx_cleanup.hpp"
#include "google_docs/helpers/markdown/links.hpp"
#include "google_docs/helpers/markdown/normalize.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vesk;
namespace markdown = google_docs::markdown;

constexpr document::XmlLimits kLimits{.max_bytes = 1 << 20, .max_parse_bytes = 16 << 20};

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string part_of_lines(std::string_view text) {
  std::string part = R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  while (!text.empty()) {
    const auto end = text.find('\n');
    part += R"(<w:p><w:r><w:t xml:space="preserve">)" + escaped(text.substr(0, end)) + "</w:t></w:r></w:p>";
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return part + "</w:body></w:document>";
}

}  // namespace

void fuzz_input(std::string_view input) {
  const std::string expanded = expand_repeats(input);
  const std::string_view data = expanded;
  const auto nul = data.find('\0');
  const std::string_view text = data.substr(0, nul);
  const std::string normalized = markdown::normalize_whitespace(text);
  const std::string part_text = nul == std::string_view::npos ? part_of_lines(normalized) : std::string(data.substr(nul + 1));

  const auto links = markdown::extract_link_patterns(text);
  for (const auto& link : links) FUZZ_CHECK(!link.url.empty() && text.find(link.full) != std::string_view::npos);

  pugi::xml_document part;
  try {
    part = document::parse_xml(part_text, "word/document.xml", kLimits);
  } catch (const document::DocumentError&) {
    return;
  }
  pugi::xml_document relationships = document::parse_xml(
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>)",
      "word/_rels/document.xml.rels");
  // The converter always writes a w:document root; the caller's markup only
  // ever lands inside its body.
  const pugi::xml_node root = part.document_element();
  if (std::string_view(root.name()) != "w:document") return;
  const pugi::xml_node body = root.child("w:body");
  markdown::adjust_document_margins(body);
  markdown::fix_table_borders(body);
  markdown::HyperlinkRelationships added(relationships.document_element());
  markdown::process_paragraphs(body, links, text, [&](const std::string& url) { return added.id_for(url); });
  markdown::remove_all_bookmarks(root);

  const std::string written = document::write_xml(part);
  try {
    // Links and borders add markup to every paragraph and table: the part may
    // outgrow the bound on what came in, but not the parser's own.
    (void)document::parse_xml(written, "word/document.xml");
  } catch (const document::DocumentError& e) {
    std::fprintf(stderr, "property violated: the cleaned part reads back (%s)\n", e.what());
    std::abort();
  }
  (void)document::parse_xml(document::write_xml(relationships), "word/_rels/document.xml.rels");
}
