// The converter registry: exact look-up by MIME type, registration order and
// replacement, and each converter's own failure message around the reader's
// error (kept as the nested cause).

#include "../document/document_fixtures.hpp"
#include "document/errors.hpp"
#include "google_drive/helpers/markdown_converter.hpp"

#include <gtest/gtest.h>

namespace vesk::google_drive::helpers {
namespace {

const std::string kPdf = "application/pdf";
const std::string kDocx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
const std::string kPptx = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

TEST(MarkdownConverterService, FindsExactlyTheRegisteredTypesInOrder) {
  const MarkdownConverterService service;
  EXPECT_EQ(service.get_supported_mime_types(), (std::vector<std::string>{kPdf, kDocx, kPptx}));
  const MarkdownConverter& pdf = service.get_converter(kPdf);
  EXPECT_NE(dynamic_cast<const PdfConverter*>(&pdf), nullptr);
  EXPECT_EQ(&service.get_converter(kPdf), &pdf);
  EXPECT_NE(dynamic_cast<const DocxConverter*>(&service.get_converter(kDocx)), nullptr);
  EXPECT_NE(dynamic_cast<const PptConverter*>(&service.get_converter(kPptx)), nullptr);

  for (const std::string asked : {"APPLICATION/PDF", "application/pdf; charset=binary", " application/pdf",
                                  "application/vnd.ms-powerpoint", "application/vnd.google-apps.document", ""}) {
    SCOPED_TRACE(asked);
    try {
      (void)service.get_converter(asked);
      ADD_FAILURE() << "found";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(error.message(), "No converter registered for MIME type: " + asked);
      EXPECT_EQ(error.status_code(), 400);
    }
  }
}

class ReplacingService : public MarkdownConverterService {
 public:
  void add(std::unique_ptr<MarkdownConverter> converter) { register_converter(std::move(converter)); }
};

class SecondPdf : public MarkdownConverter {
 public:
  SecondPdf() : MarkdownConverter("application/pdf") {}
  std::string convert(std::string_view) const override { return "second"; }
};

TEST(MarkdownConverterService, ARegisteredTypeKeepsItsPlaceAndTakesTheNewConverter) {
  ReplacingService service;
  service.add(std::make_unique<SecondPdf>());
  EXPECT_EQ(service.get_converter(kPdf).convert("x"), "second");
  EXPECT_EQ(service.get_supported_mime_types(), (std::vector<std::string>{kPdf, kDocx, kPptx}));
}

TEST(MarkdownConverters, ConvertWhatTheBytesAreAndNameThemselvesOnFailure) {
  const std::string pdf = document::testing::pdf_of({{"Hello"}});
  // No converter checks its own type: the bytes decide.
  EXPECT_EQ(PptConverter().convert(pdf), "Hello\n");
  EXPECT_EQ(PdfConverter().convert(pdf), "Hello\n");

  struct Case {
    std::unique_ptr<MarkdownConverter> converter;
    std::string bytes;
    std::string message;
  };
  // A presentation with one entry more than an archive may hold: refused for
  // that limit, not as content of no known format.
  std::vector<std::pair<std::string, std::string>> entries{{"ppt/presentation.xml", "<p:presentation/>"}};
  for (int i = 0; i < 10'000; ++i) entries.emplace_back("ppt/media/image" + std::to_string(i) + ".png", "");
  Case cases[]{
      {std::make_unique<PptConverter>(), document::testing::zip_of(entries),
       "Failed to convert PPT to markdown: The archive holds more than 10000 entries"},
      {std::make_unique<PdfConverter>(), "%PDF-1.4 broken",
       "Failed to convert PDF to markdown: The PDF is damaged or not a PDF"},
      {std::make_unique<DocxConverter>(), "plain words",
       "Failed to convert DOCX to markdown: The content is not a PDF, DOCX or PPTX document"},
      {std::make_unique<PptConverter>(), "",
       "Failed to convert PPT to markdown: The content is not a PDF, DOCX or PPTX document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      (void)c.converter->convert(c.bytes);
      ADD_FAILURE() << "converted";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(error.message(), c.message);
      EXPECT_EQ(error.status_code(), 422);
      EXPECT_THROW(std::rethrow_if_nested(error), document::DocumentError);
    }
  }
}

}  // namespace
}  // namespace vesk::google_drive::helpers
