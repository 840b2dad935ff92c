#include "google_docs/helper/markdown/links.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_set>

namespace vesk::google_docs::markdown {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// The next place of one character at or after a position that only grows
// while a text is scanned. A scan asks again at every candidate start, so a
// long stretch of starts without the closing character ("[[[[...") would
// read the rest of the text once per start; remembering the answer reads it
// once.
class NextOf {
 public:
  explicit NextOf(char c) : c_(c) {}
  std::size_t find(std::string_view text, std::size_t from) {
    if (!known_ || (at_ != std::string_view::npos && at_ < from)) {
      at_ = text.find(c_, from);
      known_ = true;
    }
    return at_;
  }

 private:
  char c_;
  bool known_ = false;
  std::size_t at_ = std::string_view::npos;
};

using Match = std::optional<std::tuple<std::size_t, std::string, std::string>>;

// "\[([^\]]*)\]\((https?://[^\s)]+|www\.[^\s)]+)\)" at `at`: (end, display, url).
class MarkdownLinkAt {
 public:
  Match operator()(std::string_view text, std::size_t at);

 private:
  NextOf close_{']'};
};

Match MarkdownLinkAt::operator()(std::string_view text, std::size_t at) {
  if (text[at] != '[') return std::nullopt;
  const std::size_t close = close_.find(text, at + 1);
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') return std::nullopt;
  const std::size_t url_start = close + 2;
  std::size_t scheme = 0;
  for (const std::string_view prefix : {"http://", "https://", "www."}) {
    if (starts_with(text, url_start, prefix)) scheme = prefix.size();
  }
  if (scheme == 0) return std::nullopt;
  std::size_t end = url_start + scheme;
  while (end < text.size() && !is_space(text[end]) && text[end] != ')') ++end;
  if (end == url_start + scheme || end >= text.size() || text[end] != ')') return std::nullopt;
  return std::make_tuple(end + 1, std::string(text.substr(at + 1, close - at - 1)),
                         std::string(text.substr(url_start, end - url_start)));
}

// "<a href="([^"]+)">([^<]*)</a>" at `at`: (end, display, url).
class AnchorAt {
 public:
  Match operator()(std::string_view text, std::size_t at);

 private:
  NextOf quote_{'"'};
  NextOf less_{'<'};
};

Match AnchorAt::operator()(std::string_view text, std::size_t at) {
  constexpr std::string_view kOpen = "<a href=\"";
  if (!starts_with(text, at, kOpen)) return std::nullopt;
  const std::size_t url_start = at + kOpen.size();
  const std::size_t quote = quote_.find(text, url_start);
  if (quote == std::string_view::npos || quote == url_start || !starts_with(text, quote, "\">")) return std::nullopt;
  const std::size_t display_start = quote + 2;
  const std::size_t less = less_.find(text, display_start);
  if (less == std::string_view::npos || !starts_with(text, less, "</a>")) return std::nullopt;
  return std::make_tuple(less + 4, std::string(text.substr(display_start, less - display_start)),
                         std::string(text.substr(url_start, quote - url_start)));
}

// `match` is given only growing starts, as its remembered places need.
// `seen` holds every link text already in `out`: a text of many links would
// otherwise compare each new one with all before it.
template <class Matcher>
void collect(std::string_view text, Matcher match, std::vector<LinkPattern>& out,
             std::unordered_set<std::string>& seen) {
  for (std::size_t at = 0; at < text.size();) {
    const auto found = match(text, at);
    if (!found) {
      ++at;
      continue;
    }
    const auto& [end, display, url] = *found;
    std::string full(text.substr(at, end - at));
    if (seen.insert(full).second) out.push_back({std::move(full), display, url});
    at = end;
  }
}

std::string run_text(pugi::xml_node run) {
  std::string out;
  for (const auto child : run.children()) {
    const std::string_view name = child.name();
    if (name == "w:t") {
      out += child.text().get();
    } else if (name == "w:tab") {
      out.push_back('\t');
    } else if (name == "w:br" || name == "w:cr") {
      out.push_back('\n');
    }
  }
  return out;
}

// A run of the paragraph's visible text: a direct run or one inside a hyperlink.
struct Piece {
  pugi::xml_node run;
  std::string text;
};

std::vector<Piece> pieces_of(pugi::xml_node paragraph) {
  std::vector<Piece> out;
  for (const auto child : paragraph.children()) {
    const std::string_view name = child.name();
    if (name == "w:r") {
      out.push_back({child, run_text(child)});
    } else if (name == "w:hyperlink") {
      for (const auto run : child.children("w:r")) out.push_back({run, run_text(run)});
    }
  }
  return out;
}

std::string paragraph_text(pugi::xml_node paragraph) {
  std::string out;
  for (const auto& piece : pieces_of(paragraph)) out += piece.text;
  return out;
}

bool has_direct_run(pugi::xml_node paragraph) { return static_cast<bool>(paragraph.child("w:r")); }

// Everything but the paragraph properties, so style and numbering stay.
void empty_paragraph(pugi::xml_node paragraph) {
  for (auto child = paragraph.first_child(); child;) {
    const auto next = child.next_sibling();
    if (std::string_view(child.name()) != "w:pPr") paragraph.remove_child(child);
    child = next;
  }
}

void set_val(pugi::xml_node properties, const char* name, const char* value) {
  auto node = properties.child(name);
  if (!node) node = properties.append_child(name);
  auto attribute = node.attribute("w:val");
  if (!attribute) attribute = node.append_attribute("w:val");
  attribute.set_value(value);
}

void add_text(pugi::xml_node run, const std::string& text) {
  auto t = run.append_child("w:t");
  t.append_attribute("xml:space").set_value("preserve");
  t.text().set(text.c_str());
}

class Walk {
 public:
  Walk(const std::vector<LinkPattern>& patterns, std::string_view markdown, const AddHyperlinkRelationship& add)
      : patterns_(patterns), add_relationship_(add) {
    for (std::size_t start = 0;;) {
      const std::size_t at = markdown.find('\n', start);
      lines_.emplace_back(markdown.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    // Which links each line holds depends on the text alone: found once here
    // rather than again for every paragraph, which made a text of many lines
    // and links cost paragraphs times lines times links.
    links_in_line_.resize(lines_.size());
    for (std::size_t line = 0; line < lines_.size(); ++line) {
      for (std::size_t i = 0; i < patterns_.size(); ++i) {
        if (lines_[line].find(patterns_[i].full) != std::string_view::npos) links_in_line_[line].push_back(i);
      }
    }
  }

  void process(pugi::xml_node paragraph) {
    const std::string text = paragraph_text(paragraph);
    const std::optional<std::string> url = original_url(text);
    if (process_standalone_links(paragraph, text, url)) return;
    if (process_embedded_links(paragraph, text)) return;
    style_existing_hyperlinks(paragraph);
  }

 private:
  // A URL written in the text, else the URL of a link whose text the
  // paragraph is. Paragraphs made of the same link text take that text's
  // URLs in order; once they are used up the text names no URL.
  std::optional<std::string> original_url(const std::string& text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (starts_with(text, at, "http://") || starts_with(text, at, "https://") || starts_with(text, at, "www.")) {
        const std::size_t scheme = text[at] == 'w' ? 4 : (text[at + 4] == 's' ? 8 : 7);
        std::size_t end = at + scheme;
        while (end < text.size() && !is_space(text[end])) ++end;
        if (end > at + scheme) return text.substr(at, end - at);
      }
    }
    std::vector<std::string> urls;
    for (const auto& p : patterns_) {
      if (p.display == text) urls.push_back(p.url);
    }
    if (urls.empty()) return std::nullopt;
    if (urls.size() == 1) return urls.front();
    const std::size_t used = used_[text]++;
    if (used >= urls.size()) return std::nullopt;
    return urls[used];
  }

  bool process_standalone_links(pugi::xml_node paragraph, const std::string& text, const std::optional<std::string>& url) {
    if (has_direct_run(paragraph)) return false;
    for (const auto& p : patterns_) {
      if (p.display != text) continue;
      if (url && !url->empty() && *url != p.url) continue;
      empty_paragraph(paragraph);
      auto hyperlink = new_hyperlink(paragraph, p.url);
      auto run = hyperlink.append_child("w:r");
      auto properties = run.append_child("w:rPr");
      set_val(properties, "w:color", "0000FF");
      set_val(properties, "w:u", "single");
      add_text(run, p.display);
      return true;
    }
    return false;
  }

  bool process_embedded_links(pugi::xml_node paragraph, const std::string& text) {
    if (!has_direct_run(paragraph)) return false;
    std::vector<std::size_t> matching;  // lines holding the paragraph's text or one of its runs
    std::vector<std::string> run_texts;
    for (const auto run : paragraph.children("w:r")) run_texts.push_back(run_text(run));
    for (std::size_t line = 0; line < lines_.size(); ++line) {
      bool matches = lines_[line].find(text) != std::string_view::npos;
      for (const auto& t : run_texts) matches = matches || lines_[line].find(t) != std::string_view::npos;
      if (matches) matching.push_back(line);
    }
    if (std::all_of(matching.begin(), matching.end(), [&](std::size_t line) { return links_in_line_[line].empty(); })) {
      return false;
    }
    // The first link, in line order, that the paragraph shows.
    for (const std::size_t line : matching) {
      for (const std::size_t i : links_in_line_[line]) {
        if (text.find(patterns_[i].display) != std::string::npos) {
          rebuild(paragraph, text, patterns_[i].url);
          return true;
        }
      }
    }
    return false;
  }

  // The paragraph's text again, as plain pieces and hyperlinks to `url`;
  // every piece keeps the character formatting of the run it came from.
  void rebuild(pugi::xml_node paragraph, const std::string& text, const std::string& url) {
    pugi::xml_document keep;  // the former runs, while the paragraph is rewritten
    std::vector<std::pair<std::size_t, Piece>> pieces;  // start offset, piece
    std::size_t offset = 0;
    for (const auto& piece : pieces_of(paragraph)) {
      pieces.emplace_back(offset, Piece{keep.append_copy(piece.run), piece.text});
      offset += piece.text.size();
    }
    empty_paragraph(paragraph);

    const auto emit = [&](pugi::xml_node parent, std::size_t from, std::size_t to, bool link_look) {
      for (const auto& [start, piece] : pieces) {
        const std::size_t a = std::max(from, start);
        const std::size_t b = std::min(to, start + piece.text.size());
        if (a >= b) continue;
        auto run = parent.append_child("w:r");
        auto properties = piece.run.child("w:rPr") ? run.append_copy(piece.run.child("w:rPr")) : pugi::xml_node();
        if (link_look) {
          if (!properties) properties = run.append_child("w:rPr");
          set_val(properties, "w:color", "0000FF");
          set_val(properties, "w:u", "single");
        }
        add_text(run, text.substr(a, b - a));
      }
    };

    std::vector<std::tuple<std::size_t, std::string, std::string>> links;
    for (const auto& p : patterns_) {
      const std::size_t at = text.find(p.display);
      if (at != std::string::npos) links.emplace_back(at, p.display, p.url);
    }
    std::sort(links.begin(), links.end());
    std::size_t last_end = 0;
    for (const auto& [start, display, link_url] : links) {
      // Only links to the paragraph's URL, and never a text written already.
      if (link_url != url || start < last_end || display.empty()) continue;
      if (start > last_end) emit(paragraph, last_end, start, false);
      emit(new_hyperlink(paragraph, link_url), start, start + display.size(), true);
      last_end = start + display.size();
    }
    if (last_end < text.size()) emit(paragraph, last_end, text.size(), false);
  }

  void style_existing_hyperlinks(pugi::xml_node paragraph) {
    for (auto run : paragraph.children("w:r")) {
      if (!run.select_node(".//w:hyperlink")) continue;
      auto properties = run.child("w:rPr");
      if (!properties) properties = run.prepend_child("w:rPr");
      set_val(properties, "w:color", "0000FF");
      set_val(properties, "w:u", "single");
    }
  }

  pugi::xml_node new_hyperlink(pugi::xml_node paragraph, const std::string& url) {
    auto hyperlink = paragraph.append_child("w:hyperlink");
    hyperlink.append_attribute("r:id").set_value(add_relationship_(url).c_str());
    return hyperlink;
  }

  const std::vector<LinkPattern>& patterns_;
  const AddHyperlinkRelationship& add_relationship_;
  std::vector<std::string_view> lines_;
  std::vector<std::vector<std::size_t>> links_in_line_;  // per line, the patterns it holds, in pattern order
  std::map<std::string, std::size_t> used_;
};

}  // namespace

std::vector<LinkPattern> extract_link_patterns(std::string_view markdown) {
  std::vector<LinkPattern> out;
  std::unordered_set<std::string> seen;
  collect(markdown, MarkdownLinkAt{}, out, seen);
  collect(markdown, AnchorAt{}, out, seen);
  return out;
}

void process_paragraphs(pugi::xml_node body, const std::vector<LinkPattern>& link_patterns,
                        std::string_view markdown_content, const AddHyperlinkRelationship& add_relationship) {
  Walk walk(link_patterns, markdown_content, add_relationship);
  std::vector<pugi::xml_node> paragraphs;
  for (const auto paragraph : body.children("w:p")) paragraphs.push_back(paragraph);
  for (const auto paragraph : paragraphs) walk.process(paragraph);
}

}  // namespace vesk::google_docs::markdown
