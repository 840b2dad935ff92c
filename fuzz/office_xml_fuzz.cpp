// fuzz-links: vesk_document
// fuzz-max-len: 1024
// Arbitrary bytes as the XML of an uploaded presentation: a slide (and, after
// a NUL byte, the presentation part listing it), repeats expanded so nesting
// can go deep, packed into an archive whose other parts are fixed and read as
// Markdown, so the fuzzer works on the XML rather than on the zip format. Bad
// XML must end in a DocumentError; a part that parses must write out XML that
// parses again.

#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document/xml.hpp"
#include "document/zip_archive.hpp"
#include "fuzz/harness/fuzz_input.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vesk;

constexpr std::string_view kPresentation =
    R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst></p:presentation>)";

// The fixed parts: the package's and the presentation's relationships.
const std::string& skeleton() {
  static const std::string bytes = [] {
    document::ZipArchive archive(std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    archive.write("_rels/.rels",
                  R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                  R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="ppt/presentation.xml"/>)"
                  R"(</Relationships>)");
    archive.write("ppt/_rels/presentation.xml.rels",
                  R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                  R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/>)"
                  R"(</Relationships>)");
    return archive.save();
  }();
  return bytes;
}

constexpr document::ArchiveLimits kArchive{.max_entries = 16, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20};

}  // namespace

void fuzz_input(std::string_view input) {
  const std::string expanded = expand_repeats(input);
  const std::string_view data = expanded;
  const auto nul = data.find('\0');
  const std::string_view slide = data.substr(0, nul);
  const std::string_view presentation = nul == std::string_view::npos ? kPresentation : data.substr(nul + 1);

  try {
    const pugi::xml_document parsed = document::parse_xml(slide, "ppt/slides/slide1.xml", {.max_parse_bytes = 16 << 20});
    const std::string written = document::write_xml(parsed);
    try {
      (void)document::parse_xml(written, "ppt/slides/slide1.xml");
    } catch (const document::DocumentError& e) {
      std::fprintf(stderr, "property violated: a parsed part reads back once written (%s)\n", e.what());
      std::abort();
    }
  } catch (const document::DocumentError&) {
  }

  document::ZipArchive archive(skeleton(), kArchive);
  archive.write("ppt/presentation.xml", std::string(presentation));
  archive.write("ppt/slides/slide1.xml", std::string(slide));
  try {
    (void)document::pptx_to_markdown(archive.save(), {.max_output_bytes = 1 << 20,
                                                      .max_pptx_parse_bytes = 16 << 20,
                                                      .archive = kArchive});
  } catch (const document::DocumentError&) {
  }
}
