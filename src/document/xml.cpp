#include "document/xml.hpp"

#include "document/errors.hpp"

#include <cstdlib>
#include <sstream>

namespace vesk::document {
namespace {

constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;

// What the parse running on this thread may still allocate; none outside
// parse_xml. A parse never waits, so it cannot leave its thread (or fiber)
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

}  // namespace

pugi::xml_document parse_xml(std::string_view text, std::string_view what, XmlLimits limits) {
  if (text.size() > limits.max_bytes) {
    throw DocumentError(std::string(what) + " is larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  pugi::xml_document document;
  ParseAllowance allowance{limits.max_parse_bytes};
  if (limits.max_parse_bytes != 0) current_allowance = &allowance;
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), kParseOptions, pugi::encoding_auto);
  current_allowance = nullptr;
  if (result.status == pugi::status_out_of_memory && limits.max_parse_bytes != 0) {
    throw DocumentError(std::string(what) + " needs more than " + describe_bytes(limits.max_parse_bytes) +
                        " of memory to read");
  }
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
