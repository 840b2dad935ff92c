#pragma once
// Real documents made by the tests themselves: a PDF written by hand, a PPTX
// assembled from its XML parts, a DOCX made by pandoc from Markdown.

#include "document/pandoc.hpp"
#include "document/zip_archive.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vesk::document::testing {

// A zip archive with no entries.
inline std::string empty_zip() { return std::string("PK\x05\x06", 4) + std::string(18, '\0'); }

inline std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  ZipArchive archive(empty_zip());
  for (const auto& [name, content] : entries) archive.write(name, content);
  return archive.save();
}

// A PDF of the given objects, numbered from 1 in order (object 1 is the
// catalog), with its cross-reference table.
inline std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    std::string number = std::to_string(offset);
    pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A stream object: its dictionary entries besides /Length, then the bytes.
inline std::string pdf_stream(const std::string& bytes, const std::string& entries = "") {
  return "<< /Length " + std::to_string(bytes.size()) + entries + " >>\nstream\n" + bytes + "\nendstream";
}

inline constexpr const char* kPdfHelvetica =
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";

// One page per item, each line of an item a line of text (Helvetica, so no
// font needs embedding). Characters outside printable ASCII are not supported.
inline std::string pdf_of(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objects;
  const std::size_t first_page = 4;  // 1 catalog, 2 page tree, 3 font, then page + content pairs
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(first_page + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.push_back(kPdfHelvetica);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::string stream = "BT /F1 12 Tf 14 TL 72 720 Td\n";
    for (const std::string& line : pages[i]) {
      std::string escaped;
      for (char c : line) {
        if (c == '(' || c == ')' || c == '\\') escaped += '\\';
        escaped += c;
      }
      stream += "(" + escaped + ") Tj T*\n";
    }
    stream += "ET";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
                      "/Contents " + std::to_string(first_page + 2 * i + 1) + " 0 R >>");
    objects.push_back(pdf_stream(stream));
  }
  return pdf_of_objects(objects);
}

struct Slide {
  std::string title;
  std::vector<std::string> paragraphs;
  std::vector<std::vector<std::string>> table;  // rows of cells; none when empty
};

inline std::string pptx_paragraphs(const std::vector<std::string>& paragraphs) {
  std::string xml;
  for (const std::string& text : paragraphs) xml += "<a:p><a:r><a:rPr lang=\"en-US\"/><a:t>" + text + "</a:t></a:r></a:p>";
  return xml;
}

inline std::string pptx_slide(const Slide& slide) {
  std::string shapes;
  if (!slide.title.empty()) {
    shapes += "<p:sp><p:nvSpPr><p:cNvPr id=\"2\" name=\"Title\"/><p:cNvSpPr/><p:nvPr><p:ph type=\"title\"/></p:nvPr>"
              "</p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>" + pptx_paragraphs({slide.title}) + "</p:txBody></p:sp>";
  }
  if (!slide.paragraphs.empty()) {
    // Inside a group, as slides often hold their text.
    shapes += "<p:grpSp><p:nvGrpSpPr><p:cNvPr id=\"3\" name=\"Group\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>"
              "<p:grpSpPr/><p:sp><p:nvSpPr><p:cNvPr id=\"4\" name=\"Body\"/><p:cNvSpPr/><p:nvPr><p:ph idx=\"1\"/>"
              "</p:nvPr></p:nvSpPr><p:spPr/><p:txBody><a:bodyPr/>" + pptx_paragraphs(slide.paragraphs) +
              "<a:p><a:endParaRPr lang=\"en-US\"/></a:p></p:txBody></p:sp></p:grpSp>";
  }
  if (!slide.table.empty()) {
    shapes += "<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id=\"5\" name=\"Table\"/><p:cNvGraphicFramePr/><p:nvPr/>"
              "</p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData "
              "uri=\"http://schemas.openxmlformats.org/drawingml/2006/table\"><a:tbl><a:tblGrid/>";
    for (const auto& row : slide.table) {
      shapes += "<a:tr h=\"370840\">";
      for (const auto& cell : row) shapes += "<a:tc><a:txBody><a:bodyPr/>" + pptx_paragraphs({cell}) + "</a:txBody></a:tc>";
      shapes += "</a:tr>";
    }
    shapes += "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree>"
         "<p:nvGrpSpPr><p:cNvPr id=\"1\" name=\"\"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr/>" +
         shapes + "</p:spTree></p:cSld></p:sld>";
}

// The slides are stored in reverse file order (slide1.xml holds the last one),
// so a reader that follows file names instead of the presentation's list
// gets them backwards.
inline std::string pptx_of(const std::vector<Slide>& slides) {
  const std::string relationships_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/ppt/presentation.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml\"/>";
  std::string list;
  std::string presentation_rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships xmlns=\"" + relationships_ns + "\">";
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string file = "slide" + std::to_string(slides.size() - i) + ".xml";
    const std::string id = "rId" + std::to_string(i + 2);
    types += "<Override PartName=\"/ppt/slides/" + file +
             "\" ContentType=\"application/vnd.openxmlformats-officedocument.presentationml.slide+xml\"/>";
    list += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
    presentation_rels += "<Relationship Id=\"" + id +
                         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" "
                         "Target=\"slides/" + file + "\"/>";
    parts.emplace_back("ppt/slides/" + file, pptx_slide(slides[i]));
  }
  types += "</Types>";
  presentation_rels += "</Relationships>";
  parts.insert(parts.begin(),
               {{"[Content_Types].xml", types},
                {"_rels/.rels",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships xmlns=\"" +
                     relationships_ns +
                     "\"><Relationship Id=\"rId1\" "
                     "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
                     "Target=\"ppt/presentation.xml\"/></Relationships>"},
                {"ppt/presentation.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                 "<p:presentation xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                 "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                 "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:sldIdLst>" +
                     list + "</p:sldIdLst><p:sldSz cx=\"9144000\" cy=\"6858000\"/></p:presentation>"},
                {"ppt/_rels/presentation.xml.rels", presentation_rels}});
  return zip_of(parts);
}

// A DOCX written by pandoc (in bubblewrap: Debian's pandoc cannot write DOCX
// inside its own sandbox).
inline std::string docx_of(const std::string& markdown) {
  return run_pandoc(markdown, {.from = "markdown", .to = "docx", .isolation = PandocIsolation::bubblewrap});
}

}  // namespace vesk::document::testing
