#include "google_docs/helpers/markdown/docx_cleanup.hpp"

#include "document/xml.hpp"

#include <set>
#include <string_view>
#include <vector>

namespace vesk::google_docs::markdown {
namespace {

constexpr const char* kHyperlinkType = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";

void set_attribute(pugi::xml_node node, const char* name, const char* value) {
  auto attribute = node.attribute(name);
  if (!attribute) attribute = node.append_attribute(name);
  attribute.set_value(value);
}

}  // namespace

void adjust_document_margins(pugi::xml_node body) {
  std::vector<pugi::xml_node> sections;
  for (const auto found : body.select_nodes(".//w:sectPr")) sections.push_back(found.node());
  // A body without any section settings is one section of default settings.
  if (sections.empty()) sections.push_back(body.append_child("w:sectPr"));
  const std::string inch = std::to_string(kOneInchTwips);
  for (auto section : sections) {
    auto margins = section.child("w:pgMar");
    if (!margins) {
      const auto size = section.child("w:pgSz");
      margins = size ? section.insert_child_after("w:pgMar", size) : section.prepend_child("w:pgMar");
    }
    for (const char* side : {"w:top", "w:bottom", "w:left", "w:right"}) set_attribute(margins, side, inch.c_str());
  }
}

void fix_table_borders(pugi::xml_node body) {
  for (auto table : body.children("w:tbl")) {
    auto properties = table.child("w:tblPr");
    if (!properties) properties = table.prepend_child("w:tblPr");
    if (auto old = properties.child("w:tblBorders")) document::remove_node(old);
    auto borders = properties.append_child("w:tblBorders");
    for (const char* edge : {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV"}) {
      auto line = borders.append_child(edge);
      line.append_attribute("w:val").set_value("single");
      line.append_attribute("w:sz").set_value("4");
      line.append_attribute("w:space").set_value("0");
      line.append_attribute("w:color").set_value("auto");
    }
  }
}

void remove_all_bookmarks(pugi::xml_node root) {
  std::vector<pugi::xml_node> starts;
  for (const auto found : root.select_nodes("//w:bookmarkStart")) starts.push_back(found.node());
  std::set<std::string> ids;
  // Last first: a bookmark inside another goes before the one holding it.
  for (auto start = starts.rbegin(); start != starts.rend(); ++start) {
    ids.insert(start->attribute("w:id").value());
    document::remove_node(*start);
  }
  std::vector<pugi::xml_node> ends;
  for (const auto found : root.select_nodes("//w:bookmarkEnd")) {
    if (ids.contains(found.node().attribute("w:id").value())) ends.push_back(found.node());
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) document::remove_node(*end);
}

HyperlinkRelationships::HyperlinkRelationships(pugi::xml_node relationships) : relationships_(relationships) {
  for (const auto relationship : relationships.children("Relationship")) {
    taken_.insert(relationship.attribute("Id").value());
    if (std::string_view(relationship.attribute("Type").value()) == kHyperlinkType &&
        std::string_view(relationship.attribute("TargetMode").value()) == "External") {
      by_url_.try_emplace(relationship.attribute("Target").value(), relationship.attribute("Id").value());
    }
  }
}

std::string HyperlinkRelationships::id_for(const std::string& url) {
  if (const auto found = by_url_.find(url); found != by_url_.end()) return found->second;
  std::string id;
  while (taken_.contains(id = "rIdLink" + std::to_string(next_))) ++next_;
  auto relationship = relationships_.append_child("Relationship");
  relationship.append_attribute("Id").set_value(id.c_str());
  relationship.append_attribute("Type").set_value(kHyperlinkType);
  relationship.append_attribute("Target").set_value(url.c_str());
  relationship.append_attribute("TargetMode").set_value("External");
  taken_.insert(id);
  by_url_.emplace(url, id);
  return id;
}

}  // namespace vesk::google_docs::markdown
