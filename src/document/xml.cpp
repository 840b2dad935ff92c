#include "document/xml.hpp"

#include "document/errors.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace vesk::document {
namespace {

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;

// What the parse running on this thread may still allocate; none outside
// a parse. A parse never waits, so it cannot leave its thread (or fiber)
// halfway.
struct ParseAllowance {
  std::size_t left = 0;
};
thread_local ParseAllowance* current_allowance = nullptr;

// malloc and free, as pugixml's own defaults, except that a bounded parse
// is refused the allocation that would exceed its bound (pugixml then stops
// with out_of_memory). Only allocations are charged: a parse frees next to
// nothing before it ends, and the bound is on what it builds.
void* allocate(std::size_t size) {
  if (ParseAllowance* allowance = current_allowance) {
    if (size > allowance->left) return nullptr;
    allowance->left -= size;
  }
  return std::malloc(size);
}

void deallocate(void* pointer) { std::free(pointer); }

// Before main, while no other thread can be inside pugixml. Memory pugixml
// took earlier came from malloc too, so the switch never mixes allocators.
[[maybe_unused]] const bool kAllocatorInstalled = [] {
  pugi::set_memory_management_functions(allocate, deallocate);
  return true;
}();

std::string describe_bytes(std::size_t bytes) {
  return bytes % (1UL << 20) == 0 ? std::to_string(bytes >> 20) + " MiB" : std::to_string(bytes) + " bytes";
}

// One parse under `limits`: `load` fills the document, its allocations charged
// against max_parse_bytes after the `charged` bytes counted before it.
template <class Load>
pugi::xml_document parse_bounded(std::size_t size, std::string_view what, const XmlLimits& limits,
                                 std::size_t charged, Load&& load) {
  if (size > limits.max_bytes) {
    throw DocumentError(std::string(what) + " is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  const auto over_bound = [&] {
    return DocumentError(std::string(what) + " needs more than " + describe_bytes(limits.max_parse_bytes) +
                         " of memory to read");
  };
  if (limits.max_parse_bytes != 0 && charged > limits.max_parse_bytes) throw over_bound();
  pugi::xml_document document;
  ParseAllowance allowance{limits.max_parse_bytes != 0 ? limits.max_parse_bytes - charged : 0};
  if (limits.max_parse_bytes != 0) current_allowance = &allowance;
  const pugi::xml_parse_result result = load(document);
  current_allowance = nullptr;
  if (result.status == pugi::status_out_of_memory && limits.max_parse_bytes != 0) throw over_bound();
  if (!result) {
    throw DocumentError(std::string(what) + " is not well-formed XML: " + result.description() + " at offset " +
                        std::to_string(result.offset));
  }
  return document;
}

// pugixml's guess of a text's encoding, where none is given, reads UTF-16 and
// UTF-32 from the first four bytes of a text of four or more (each such start
// has a zero byte first or second, or 0xFE or 0xFF first), and Latin-1 from the
// declaration's encoding, which stands before the first '?' past "<?xml ".
// Whether it surely reads `text` as UTF-8: any such start, or a declaration
// with a name of Latin-1 in it however cased, says no.
bool surely_utf8(std::string_view text) {
  if (text.size() >= 4) {
    const auto first = static_cast<unsigned char>(text[0]);
    if (first == 0x00 || first == 0xfe || first == 0xff || text[1] == '\0') return false;
  }
  if (!text.starts_with("<?xm")) return true;
  const std::string_view declaration = text.substr(0, text.find('?', 6));
  // Letters compared with their case set aside, as pugixml compares them (and
  // a few control characters with the digits and '-': a part so made merely
  // takes the copying parse).
  const auto names = [&](std::string_view lower) {
    return std::search(declaration.begin(), declaration.end(), lower.begin(), lower.end(),
                       [](char c, char wanted) { return (c | ' ') == wanted; }) != declaration.end();
  };
  return !names("latin1") && !names("iso-8859-1");
}

}  // namespace

pugi::xml_document parse_xml(std::string_view text, std::string_view what, XmlLimits limits) {
  return parse_bounded(text.size(), what, limits, 0, [&](pugi::xml_document& document) {
    return document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
  });
}

pugi::xml_document parse_xml_in_place(std::string& text, std::string_view what, XmlLimits limits) {
  // Converted text is parsed in pugixml's own buffer either way; parse_xml keeps
  // its reading of it exactly.
  if (!surely_utf8(text)) return parse_xml(text, what, limits);
  // pugixml copies UTF-8 text with a zero after it (text.size() + 1 bytes, which
  // the bound counts first) and parses the copy; the string's own terminator
  // makes it the same bytes, parsed the same way, here.
  return parse_bounded(text.size(), what, limits, text.size() + 1, [&](pugi::xml_document& document) {
    return document.load_buffer_inplace(text.data(), text.size() + 1, kParseOptions, pugi::encoding_utf8);
  });
}

std::string write_xml(const pugi::xml_document& document) {
  std::ostringstream out;
  document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

void remove_node(pugi::xml_node node) {
  // Each step removes a leaf and goes back to its parent, so every node is
  // reached once on the way down.
  pugi::xml_node current = node;
  for (;;) {
    while (const pugi::xml_node child = current.first_child()) current = child;
    if (current == node) break;
    pugi::xml_node parent = current.parent();
    parent.remove_child(current);
    current = parent;
  }
  node.parent().remove_child(node);
}

}  // namespace vesk::document
