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
};

// The parsed part; `what` names it in errors ("word/document.xml").
// DocumentError when it is not well-formed or over the limit.
[[nodiscard]] pugi::xml_document parse_xml(std::string_view text, std::string_view what, XmlLimits limits = {});
// The document as text, unindented, with its declaration if it had one.
[[nodiscard]] std::string write_xml(const pugi::xml_document& document);


}  // namespace vesk::document
