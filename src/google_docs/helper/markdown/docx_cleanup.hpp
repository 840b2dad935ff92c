#pragma once
// What the converted DOCX gets before it becomes a Google Doc: one-inch
// margins on every section (the Docs default), thin single borders on every
// body table, and no bookmarks (the import would show them as anchors).

#include <pugixml.hpp>

#include <string>

namespace vesk::google_docs::markdown {

// Twentieths of a point in one inch.
inline constexpr int kOneInchTwips = 1440;

void adjust_document_margins(pugi::xml_node body);
void fix_table_borders(pugi::xml_node body);
void remove_all_bookmarks(pugi::xml_node root);

// The id of an external hyperlink relationship to `url` in the document
// part's relationships (`relationships` is its root), added when missing.
[[nodiscard]] std::string hyperlink_relationship(pugi::xml_node relationships, const std::string& url);

}  // namespace vesk::google_docs::markdown
