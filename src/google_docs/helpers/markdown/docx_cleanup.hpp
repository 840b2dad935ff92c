#pragma once
// What the converted DOCX gets before it becomes a Google Doc: one-inch
// margins on every section (the Docs default), thin single borders on every
// body table, and no bookmarks (the import would show them as anchors).

#include <pugixml.hpp>

#include <map>
#include <set>
#include <string>

namespace vesk::google_docs::markdown {

// Twentieths of a point in one inch.
inline constexpr int kOneInchTwips = 1440;

void adjust_document_margins(pugi::xml_node body);
void fix_table_borders(pugi::xml_node body);
void remove_all_bookmarks(pugi::xml_node root);

// The ids of external hyperlink relationships in the document part's
// relationships (`relationships` is its root). They are read once, so each
// link of a part costs a lookup rather than a walk over all those added
// before. Nothing else may change `relationships` while this is in use.
class HyperlinkRelationships {
 public:
  explicit HyperlinkRelationships(pugi::xml_node relationships);
  // The id of the first such relationship to `url`, added when missing.
  [[nodiscard]] std::string id_for(const std::string& url);

 private:
  pugi::xml_node relationships_;
  std::set<std::string> taken_;
  std::map<std::string, std::string> by_url_;  // external hyperlink target -> its first id
  int next_ = 1;  // every "rIdLink<n>" below it is taken
};

}  // namespace vesk::google_docs::markdown
