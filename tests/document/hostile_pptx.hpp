#pragma once
// Small PPTX files that ask a reader for far more than their size: their one
// slide part inflates from a few kilobytes to megabytes of XML built to cost
// the most per byte (tiny elements, a table padded to its widest row, groups
// nested to no end), or the presentation lists that slide again and again.

#include "document_fixtures.hpp"

#include <string>

namespace vesk::document::testing {

inline std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

inline std::string slide_of_shapes(const std::string& shapes) {
  return "<p:sld xmlns:a=\"urn:a\" xmlns:r=\"urn:r\" xmlns:p=\"urn:p\"><p:cSld><p:spTree>" + shapes +
         "</p:spTree></p:cSld></p:sld>";
}

// A presentation whose list names the one slide `listed` times.
inline std::string pptx_of_slide(const std::string& slide, std::size_t listed = 1) {
  return zip_of(
      {{"_rels/.rels",
        "<Relationships><Relationship Id=\"rId1\" "
        "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
        "Target=\"ppt/presentation.xml\"/></Relationships>"},
       {"ppt/presentation.xml", "<p:presentation xmlns:p=\"urn:p\" xmlns:r=\"urn:r\"><p:sldIdLst>" +
                                    repeated("<p:sldId r:id=\"rId2\"/>", listed) + "</p:sldIdLst></p:presentation>"},
       {"ppt/_rels/presentation.xml.rels",
        "<Relationships><Relationship Id=\"rId2\" Type=\"slide\" Target=\"slides/slide1.xml\"/></Relationships>"},
       {"ppt/slides/slide1.xml", slide}});
}

inline std::string text_shape(const std::string& text) {
  return "<p:sp><p:txBody><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sp>";
}

// `depth` groups, each inside the one before, the text at the bottom.
inline std::string pptx_of_nested_groups(std::size_t depth, const std::string& text) {
  return pptx_of_slide(slide_of_shapes(repeated("<p:grpSp>", depth) + text_shape(text) + repeated("</p:grpSp>", depth)));
}

// 15 MiB of four-byte elements: 4 million nodes of 64 bytes for pugixml.
inline std::string pptx_of_tiny_elements() { return pptx_of_slide(slide_of_shapes(repeated("<a/>", 4'000'000))); }

// One row of `columns` cells and `rows` empty rows, each padded to the width.
inline std::string pptx_of_wide_table(std::size_t columns, std::size_t rows) {
  return pptx_of_slide(slide_of_shapes("<p:graphicFrame><a:graphic><a:graphicData><a:tbl><a:tr>" +
                                       repeated("<a:tc/>", columns) + "</a:tr>" + repeated("<a:tr/>", rows) +
                                       "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>"));
}

// A slide of 15 MiB (one text no reader looks at) listed 100 times: 1.5 GiB
// to unpack and parse.
inline std::string pptx_of_repeated_slide() {
  return pptx_of_slide(slide_of_shapes("<p:extLst>" + std::string(15UL << 20, 'x') + "</p:extLst>"), 100);
}

}  // namespace vesk::document::testing
