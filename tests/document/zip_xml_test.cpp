// Zip archives and XML parts as DOCX/PPTX editing needs them: one entry
// rewritten with the rest intact, limits that stop zip bombs, XML that keeps
// its text exactly and never expands entities.

#include "document/errors.hpp"
#include "document/xml.hpp"
#include "document/zip_archive.hpp"
#include "document_fixtures.hpp"
#include "host/runtime/executor.hpp"

#include <gtest/gtest.h>

namespace vesk::document {
namespace {

using testing::zip_of;

template <class Fn>
std::string archive_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const DocumentError& error) {
    return error.what();
  }
  return "no error";
}

TEST(ZipArchive, RewritingOneEntryKeepsTheOthersAndTheirOrder) {
  const std::string original =
      zip_of({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<old/>"}, {"word/styles.xml", "<s/>"}});
  ZipArchive archive(original);
  archive.write("word/document.xml", "<new/>");
  archive.write("word/extra.xml", "<e/>");
  EXPECT_EQ(archive.read("word/document.xml"), "<new/>");  // the written content, before saving

  ZipArchive saved(archive.save());
  EXPECT_EQ(saved.entry_names(), (std::vector<std::string>{"[Content_Types].xml", "word/document.xml",
                                                           "word/styles.xml", "word/extra.xml"}));
  EXPECT_EQ(saved.read("word/document.xml"), "<new/>");
  EXPECT_EQ(saved.read("word/styles.xml"), "<s/>");
  EXPECT_EQ(saved.read("word/extra.xml"), "<e/>");
  // Saving leaves the archive as it was: it saves again the same way.
  EXPECT_EQ(ZipArchive(archive.save()).entry_names(), saved.entry_names());
  EXPECT_EQ(archive.read("word/styles.xml"), "<s/>");
}

TEST(ZipArchive, ANewArchiveStartsFromNoBytes) {
  ZipArchive fresh("");
  EXPECT_TRUE(fresh.entry_names().empty());
  fresh.write("mimetype", "application/x-test");
  EXPECT_EQ(ZipArchive(fresh.save()).read("mimetype"), "application/x-test");
}

TEST(ZipArchive, NamesAreExactAndMissingEntriesAreErrors) {
  ZipArchive archive(zip_of({{"word/document.xml", "x"}}));
  EXPECT_TRUE(archive.contains("word/document.xml"));
  EXPECT_FALSE(archive.contains("Word/Document.xml"));
  EXPECT_FALSE(archive.read_if_present("word/other.xml").has_value());
  EXPECT_EQ(archive_error_of([&] { (void)archive.read("word/other.xml"); }), "The archive has no entry word/other.xml");
}

// A reader of many parts keeps one buffer for all: each read leaves the entry
// alone in it, whatever a larger one before left there.
TEST(ZipArchive, ReadingIntoAKeptBufferGivesEachEntryAlone) {
  ZipArchive archive(zip_of({{"big", std::string(100'000, 'b')}, {"small", "s"}}));
  archive.write("written", "w");
  std::string buffer;
  ASSERT_TRUE(archive.read_if_present("big", buffer));
  EXPECT_EQ(buffer, std::string(100'000, 'b'));
  ASSERT_TRUE(archive.read_if_present("small", buffer));
  EXPECT_EQ(buffer, "s");
  ASSERT_TRUE(archive.read_if_present("written", buffer));
  EXPECT_EQ(buffer, "w");
  EXPECT_FALSE(archive.read_if_present("missing", buffer));
  EXPECT_EQ(buffer, "w");
}

TEST(ZipArchive, RefusesBadArchivesAndUnpackingBeyondItsLimits) {
  const std::string zeros(1 << 20, '\0');  // packs to about a kilobyte
  const std::string bomb = zip_of({{"a", zeros}, {"b", zeros}, {"c", zeros}});
  std::string damaged = zip_of({{"a", std::string(4096, 'x') + "tail"}});
  damaged[40] = static_cast<char>(damaged[40] ^ 0x5a);  // inside the packed data of "a"
  struct Case {
    const char* name;
    std::string bytes;
    ArchiveLimits limits;
    std::string read;
    std::string message;
  };
  const Case cases[]{
      {"not a zip", "plain text", {}, "", "Not a valid zip archive"},
      {"truncated", bomb.substr(0, bomb.size() / 2), {}, "", "Not a valid zip archive"},
      {"too many entries", bomb, {.max_entries = 2}, "", "The archive holds more than 2 entries"},
      {"one entry too large", bomb, {.max_entry_bytes = 64 * 1024}, "a", "The archive entry a is larger than allowed"},
      {"all entries too large", bomb, {.max_total_bytes = (2 << 20) + 10}, "c", "The archive unpacks to more than"},
      {"damaged entry", damaged, {}, "a", "The archive entry a is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = archive_error_of([&] {
      ZipArchive archive(c.bytes, c.limits);
      for (const char* name : {"a", "b", "c"}) {
        if (c.read.empty()) break;
        (void)archive.read(name);
        if (c.read == name) break;
      }
    });
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

TEST(Xml, RoundTripKeepsTextWhitespaceAndDeclaration) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"urn:w\"><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>"
      "<w:r><w:t>a &amp; b &lt;c&gt; \xC3\xA9</w:t></w:r></w:document>";
  pugi::xml_document document = parse_xml(text, "word/document.xml");
  EXPECT_EQ(std::string(document.child("w:document").first_child().child("w:t").text().get()), " ");
  EXPECT_EQ(write_xml(document), text);
  document.child("w:document").append_child("w:p");
  EXPECT_TRUE(write_xml(document).ends_with("</w:r><w:p/></w:document>")) << write_xml(document);
}

TEST(Xml, BadOrHostilePartsAreRefusedOrLeftUnexpanded) {
  EXPECT_TRUE(archive_error_of([] { (void)parse_xml("<a><b></a>", "ppt/slides/slide1.xml"); })
                  .starts_with("ppt/slides/slide1.xml is not well-formed XML: "));
  EXPECT_EQ(archive_error_of([] { (void)parse_xml("<a/>", "part", {.max_bytes = 3}); }), "part is larger than 3 bytes");
  // Short elements cost pugixml far more than their text: the parse's own
  // allocations are what is bounded.
  std::string tiny;
  for (int i = 0; i < 100'000; ++i) tiny += "<b/>";
  const std::string many = "<a>" + tiny + "</a>";
  EXPECT_EQ(archive_error_of([&] { (void)parse_xml(many, "part", {.max_parse_bytes = 1UL << 20}); }),
            "part needs more than 1 MiB of memory to read");
  EXPECT_EQ(parse_xml(many, "part", {.max_parse_bytes = 16UL << 20}).child("a").first_child().name(), std::string("b"));
  // Entities a document declares itself (internal or external) are never
  // expanded, so neither an entity bomb nor a file read can happen.
  const pugi::xml_document document = parse_xml(
      "<!DOCTYPE a [<!ENTITY x \"xxxxxxxxxx\"><!ENTITY f SYSTEM \"file:///etc/passwd\">]><a>&x;&f;</a>", "part");
  EXPECT_EQ(std::string(document.child("a").text().get()), "&x;&f;");
}

// ASCII text as UTF-16LE, its order mark first.
std::string utf16le(std::string_view ascii) {
  std::string wide = "\xFF\xFE";
  for (char c : ascii) wide += {c, '\0'};
  return wide;
}

// A part parsed where it stands reads exactly as its copy does: the same tree,
// the same error at the same offset, the same refusal at the same bound, in
// every encoding pugixml tells apart (those it converts take the copy).
TEST(Xml, ParsingInPlaceReadsAsTheCopy) {
  const auto outcome = [](auto&& parse) {
    try {
      return "parsed: " + write_xml(parse());
    } catch (const DocumentError& error) {
      return std::string("refused: ") + error.what();
    }
  };
  std::string elements = "<a>";
  for (int i = 0; i < 1000; ++i) elements += "<b/>";
  elements += "</a>";
  const std::string long_text = "<a>" + std::string(200'000, 'x') + "</a>";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_parse_bytes = 0;
  };
  const Case cases[]{
      {"declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a> x &amp; \xC3\xA9 </a>"},
      {"order mark of UTF-8", "\xEF\xBB\xBF<a>x</a>"},
      {"text ending in the last tag", "<a>x</a"},
      {"text ending in a stray '<'", "<a/><"},
      {"no element", "  "},
      {"empty", ""},
      {"three bytes", std::string("<\0\0", 3)},
      {"UTF-16", utf16le("<a>x</a>")},
      {"UTF-16 of an odd length", utf16le("<a>x</a>") + "y"},
      {"UTF-16 without an order mark", utf16le("<a>x</a>").substr(2)},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"},
      {"Latin-1 cut short", "<?xml version=\"1.0\" encoding=\"latin1\"?><a>\xE9"},
      // A tree of a few nodes, the text's copy past the bound with them or not.
      {"long text over the bound", long_text, 128 * 1024},
      {"long text under the bound", long_text, 256 * 1024},
      {"elements over the bound", elements, 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const XmlLimits limits{.max_parse_bytes = c.max_parse_bytes};
    std::string text = c.text;
    const std::string in_place = outcome([&] { return parse_xml_in_place(text, "part", limits); });
    const std::string copied = outcome([&] { return parse_xml(c.text, "part", limits); });
    EXPECT_TRUE(in_place == copied) << "in place: " << in_place.substr(0, 200) << "\ncopied: " << copied.substr(0, 200);
  }
}

// Raw XML a caller sends through the converter may nest far deeper than a
// fiber's stack lets pugixml's own removal go: removed where routes run, on a
// fiber, the subtree goes and the rest of the part stays.
TEST(Xml, RemovingADeepSubtreeOnAFiber) {
  constexpr int kDepth = 50'000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += "<x a=\"1\"><y>t</y>";
  for (int i = 0; i < kDepth; ++i) deep += "</x>";
  pugi::xml_document document = parse_xml("<doc><keep/><gone>" + deep + "</gone><after/></doc>", "part");
  host::runtime::Executor executor(1);
  executor.submit([&] { remove_node(document.child("doc").child("gone")); }).get();
  EXPECT_EQ(write_xml(document), "<?xml version=\"1.0\"?><doc><keep/><after/></doc>");
}

}  // namespace
}  // namespace vesk::document
