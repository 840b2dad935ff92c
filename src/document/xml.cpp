#include "document/xml.hpp"

#include "document/errors.hpp"

#include <sstream>

namespace vesk::document {
namespace {

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;

}  // namespace

pugi::xml_document parse_xml(std::string_view text, std::string_view what, XmlLimits limits) {
  if (text.size() > limits.max_bytes) {
    throw DocumentError(std::string(what) + " is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  pugi::xml_document document;
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
  if (!result) {
    throw DocumentError(std::string(what) + " is not well-formed XML: " + result.description() + " at offset " +
                        std::to_string(result.offset));
  }
  return document;
}

std::string write_xml(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

}  // namespace vesk::document
