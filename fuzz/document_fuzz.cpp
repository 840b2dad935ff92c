// fuzz-links: vesk_document
// Arbitrary bytes as an uploaded office document: read as a zip archive (every
// entry, within small limits) and as a presentation. Bad content must end in a
// DocumentError, never a crash, a hang or unpacking past the limits; a rewrite
// of one entry must read back as written.

#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document/zip_archive.hpp"
#include "fuzz/harness/fuzz_input.hpp"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace vesk;

constexpr document::ArchiveLimits kLimits{.max_entries = 64, .max_entry_bytes = 1 << 20, .max_total_bytes = 4 << 20};

void read_archive(const std::string& bytes) {
  try {
    document::ZipArchive archive(bytes, kLimits);
    std::size_t total = 0;
    for (const std::string& name : archive.entry_names()) {
      try {
        const std::string content = archive.read(name);
        FUZZ_CHECK(content.size() <= kLimits.max_entry_bytes);
        total += content.size();
        FUZZ_CHECK(total <= kLimits.max_total_bytes);
      } catch (const document::DocumentError&) {
      }
    }
    archive.write("word/document.xml", "<w:document/>");
    FUZZ_CHECK(document::ZipArchive(archive.save(), kLimits).read("word/document.xml") == "<w:document/>");
  } catch (const document::DocumentError&) {
  }
}

}  // namespace

void fuzz_input(std::string_view data) {
  const std::string bytes(data);
  read_archive(bytes);
  try {
    (void)document::pptx_to_markdown(bytes, {.max_output_bytes = 1 << 20, .archive = kLimits});
  } catch (const document::DocumentError&) {
  }
}
