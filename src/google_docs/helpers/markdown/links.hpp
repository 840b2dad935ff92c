#pragma once
// Links of the Markdown text rebuilt in the converted document as explicit
// blue, underlined external hyperlinks, so they survive the import as links.
// The links are known only from the Markdown text: every Markdown link to an
// http(s) or www address and every plain <a href="..">..</a> anchor.

#include <pugixml.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_docs::markdown {

struct LinkPattern {
  std::string full;     // the link as written
  std::string display;  // its text
  std::string url;
};

// Markdown links in text order, then anchors; a link written twice is one entry.
[[nodiscard]] std::vector<LinkPattern> extract_link_patterns(std::string_view markdown);

// The id of an external hyperlink relationship of the document part to `url`.
using AddHyperlinkRelationship = std::function<std::string(const std::string& url)>;

// Walks the body's paragraphs in order. A paragraph that is only a link's
// text (no run outside hyperlinks) becomes one new hyperlink; a paragraph
// whose source lines hold links is rebuilt with hyperlinks for the links to
// its own URL, each piece keeping its character formatting, and the
// converter's links to other URLs kept (with the link look); any other
// paragraph only gets the link look on runs that hold hyperlinks. The work
// grows with the size of the text and the body, not with lines times links.
void process_paragraphs(pugi::xml_node body, const std::vector<LinkPattern>& link_patterns,
                        std::string_view markdown_content, const AddHyperlinkRelationship& add_relationship);

}  // namespace vesk::google_docs::markdown
