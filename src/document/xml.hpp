#pragma once
// XML parts of office documents, read and written with pugixml. Entities a
// document declares are never expanded (pugixml has no DTD processing), so
// entity bombs and external entities cannot work; white space inside text is
// kept, which DOCX and PPTX text runs depend on.

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace vesk::document {

struct XmlLimits {
  std::size_t max_bytes = 64UL << 20;
  // What the parse may allocate: pugixml's copy of the text and its nodes.
  // The nodes of short elements cost many times their text (an element of
  // four bytes takes a node of 64), so a part that unpacks from a few
  // kilobytes can ask for gigabytes; 0 sets no bound, for parts we made.
  std::size_t max_parse_bytes = 0;
};

// The parsed part; `what` names it in errors ("word/document.xml").
// DocumentError when it is not well-formed or over a limit.
[[nodiscard]] pugi::xml_document parse_xml(std::string_view text, std::string_view what, XmlLimits limits = {});
// As parse_xml, the same document or the same error, but UTF-8 text is parsed
// where it stands rather than copied first: `text` is changed, and the
// document points into it, so it must stay unchanged while the document is
// used. A reader of many parts reads each into one buffer kept for all of
// them, so no part of megabytes costs two fresh blocks: a freed block of that
// size has its pages given back to the system at once, and the next part
// faulted them all in again. The text still counts toward max_parse_bytes as
// the copy parse_xml would make, so the same parts are refused. Text pugixml
// would convert (UTF-16, UTF-32, Latin-1, which it tells from the first bytes
// and the declaration) goes through parse_xml.
[[nodiscard]] pugi::xml_document parse_xml_in_place(std::string& text, std::string_view what, XmlLimits limits = {});
// The document as text, unindented, with its declaration if it had one.
[[nodiscard]] std::string write_xml(const pugi::xml_document& document);
// Removes `node` (which has a parent) and everything below it. pugixml frees a
// subtree by recursion, a frame per level, and a caller's raw XML reaches our
// parts through the converter: a subtree some thousands of levels deep would
// use up a fiber's stack. Taken apart from the bottom, no removal goes deeper
// than one level.
void remove_node(pugi::xml_node node);


}  // namespace vesk::document
