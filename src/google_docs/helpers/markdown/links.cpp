#include "google_docs/helpers/markdown/links.hpp"

#include "document/xml.hpp"
#include "google_docs/helpers/markdown/string_set_search.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace vesk::google_docs::markdown {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool starts_with(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// The next place of one of some characters at or after a position that only
// grows while a text is scanned. A scan asks again at every candidate start,
// so a long stretch of starts without the closing character ("[[[[...", or
// "[](www.a[](www.a..." without a blank or ")") would read the rest of the
// text once per start; remembering the answer reads it once.
class NextOf {
 public:
  explicit NextOf(std::string_view characters) : characters_(characters) {}
  std::size_t find(std::string_view text, std::size_t from) {
    if (!known_ || (at_ != std::string_view::npos && at_ < from)) {
      at_ = text.find_first_of(characters_, from);
      known_ = true;
    }
    return at_;
  }

 private:
  std::string_view characters_;
  bool known_ = false;
  std::size_t at_ = std::string_view::npos;
};

using Match = std::optional<std::tuple<std::size_t, std::string, std::string>>;

// "\[([^\]]*)\]\((https?://[^\s)]+|www\.[^\s)]+)\)" at `at`: (end, display, url).
class MarkdownLinkAt {
 public:
  Match operator()(std::string_view text, std::size_t at);

 private:
  NextOf close_{"]"};
  NextOf url_end_{" \t\n\r\v\f)"};  // white space as is_space takes it, or the closing parenthesis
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
  const std::size_t end = url_end_.find(text, url_start + scheme);
  if (end == url_start + scheme || end == std::string_view::npos || text[end] != ')') return std::nullopt;
  return std::make_tuple(end + 1, std::string(text.substr(at + 1, close - at - 1)),
                         std::string(text.substr(url_start, end - url_start)));
}

// "<a href="([^"]+)">([^<]*)</a>" at `at`: (end, display, url).
class AnchorAt {
 public:
  Match operator()(std::string_view text, std::size_t at);

 private:
  NextOf quote_{"\""};
  NextOf less_{"<"};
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

// A run of the paragraph's visible text: a direct run or one inside a
// hyperlink (then `hyperlink` is that link).
struct Piece {
  pugi::xml_node run;
  std::string text;
  pugi::xml_node hyperlink = {};
};

std::vector<Piece> pieces_of(pugi::xml_node paragraph) {
  std::vector<Piece> out;
  for (const auto child : paragraph.children()) {
    const std::string_view name = child.name();
    if (name == "w:r") {
      out.push_back({child, run_text(child)});
    } else if (name == "w:hyperlink") {
      for (const auto run : child.children("w:r")) out.push_back({run, run_text(run), child});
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
    if (std::string_view(child.name()) != "w:pPr") document::remove_node(child);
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

// Keys of (display text id, URL) pairs.
struct DisplayUrl {
  std::uint32_t display;
  std::string_view url;
  bool operator==(const DisplayUrl&) const = default;
};
struct DisplayUrlHash {
  std::size_t operator()(const DisplayUrl& key) const noexcept {
    return std::hash<std::string_view>{}(key.url) * 31 + key.display;
  }
};

// Which links a line holds, which link texts a paragraph shows and which
// lines hold a paragraph's runs are each found in one pass (StringSetSearch)
// rather than by asking link by link or line by line, which cost lines times
// links (or paragraphs times lines) on a text of many of both; a paragraph
// then looks only at lines that can answer for it.
class Walk {
 public:
  Walk(const std::vector<LinkPattern>& patterns, std::string_view markdown, const AddHyperlinkRelationship& add,
       const std::vector<pugi::xml_node>& paragraphs)
      : patterns_(patterns), add_relationship_(add) {
    for (std::size_t start = 0;;) {
      const std::size_t at = markdown.find('\n', start);
      lines_.emplace_back(markdown.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    index_displays();
    index_link_lines();
    index_paragraph_runs(paragraphs);
  }

  void process(std::size_t index, pugi::xml_node paragraph) {
    const std::string text = paragraph_text(paragraph);
    const std::optional<std::string> url = original_url(text);
    if (process_standalone_links(paragraph, text, url)) return;
    if (process_embedded_links(index, paragraph, text)) return;
    style_existing_hyperlinks(paragraph);
  }

 private:
  // Each distinct link text gets an id; the links of each text in link order.
  void index_displays() {
    std::unordered_map<std::string_view, std::uint32_t> ids;
    display_of_.reserve(patterns_.size());
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      const std::string_view display = patterns_[i].display;
      const auto [it, added] = ids.emplace(display, static_cast<std::uint32_t>(displays_.size()));
      if (added) {
        displays_.push_back(display);
        display_links_.emplace_back();
      }
      display_of_.push_back(it->second);
      display_links_[it->second].push_back(i);
      (void)first_link_to_.emplace(DisplayUrl{it->second, patterns_[i].url}, i);
    }
    display_ids_ = std::move(ids);
    std::vector<std::string_view> searched;
    for (std::uint32_t d = 0; d < displays_.size(); ++d) {
      if (displays_[d].empty()) {
        empty_display_ = d;
      } else {
        searched.push_back(displays_[d]);
        searched_display_.push_back(d);
      }
    }
    display_search_.emplace(searched);
    shown_.assign(displays_.size(), 0);
    shown_at_.assign(displays_.size(), 0);
  }

  // The links each line holds, in link order, and the lines of each link text.
  void index_link_lines() {
    std::vector<std::string_view> fulls;
    fulls.reserve(patterns_.size());
    for (const auto& p : patterns_) fulls.emplace_back(p.full);
    StringSetSearch search(fulls);
    links_in_line_.resize(lines_.size());
    lines_of_display_.resize(displays_.size());
    for (std::size_t line = 0; line < lines_.size(); ++line) {
      auto& links = links_in_line_[line];
      search.find_each(lines_[line], [&](std::size_t id, std::size_t) { links.push_back(id); });
      if (links.empty()) continue;
      std::sort(links.begin(), links.end());
      link_lines_.push_back(line);
      for (const std::size_t i : links) {
        auto& lines = lines_of_display_[display_of_[i]];
        if (lines.empty() || lines.back() != line) lines.push_back(line);
      }
    }
  }

  // The lines holding links that hold each paragraph's direct run texts.
  // Beyond kRunLinesKept lines a run text counts as too common to list: the
  // lines of the paragraph's link texts are searched instead.
  static constexpr std::size_t kRunLinesKept = 4096;
  static constexpr std::uint32_t kEveryLine = UINT32_MAX;

  void index_paragraph_runs(const std::vector<pugi::xml_node>& paragraphs) {
    std::unordered_map<std::string, std::uint32_t> ids;
    runs_of_.resize(paragraphs.size());
    for (std::size_t index = 0; index < paragraphs.size(); ++index) {
      for (const auto run : paragraphs[index].children("w:r")) {
        std::string text = run_text(run);
        // An empty text is in every line; one with a line feed in none.
        if (text.empty()) {
          runs_of_[index].push_back(kEveryLine);
        } else if (text.find('\n') == std::string::npos) {
          const auto [it, added] = ids.emplace(std::move(text), static_cast<std::uint32_t>(ids.size()));
          runs_of_[index].push_back(it->second);
        }
      }
    }
    std::vector<std::string_view> needles(ids.size());
    for (const auto& [text, id] : ids) needles[id] = text;
    run_lines_.resize(needles.size());
    run_line_count_.assign(needles.size(), 0);
    StringSetSearch search(needles);
    for (const std::size_t line : link_lines_) {
      search.find_each(lines_[line], [&](std::size_t id, std::size_t) {
        if (++run_line_count_[id] <= kRunLinesKept) run_lines_[id].push_back(line);
      });
    }
  }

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
    const auto display = display_ids_.find(text);
    if (display == display_ids_.end()) return std::nullopt;
    const auto& links = display_links_[display->second];
    if (links.size() == 1) return patterns_[links.front()].url;
    const std::size_t used = used_[text]++;
    if (used >= links.size()) return std::nullopt;
    return patterns_[links[used]].url;
  }

  // The first link whose text the paragraph is, to the paragraph's URL when it has one.
  bool process_standalone_links(pugi::xml_node paragraph, const std::string& text, const std::optional<std::string>& url) {
    if (has_direct_run(paragraph)) return false;
    const auto display = display_ids_.find(text);
    if (display == display_ids_.end()) return false;
    std::size_t chosen = display_links_[display->second].front();
    if (url && !url->empty()) {
      const auto it = first_link_to_.find(DisplayUrl{display->second, *url});
      if (it == first_link_to_.end()) return false;
      chosen = it->second;
    }
    const auto& p = patterns_[chosen];
    empty_paragraph(paragraph);
    auto hyperlink = new_hyperlink(paragraph, p.url);
    auto run = hyperlink.append_child("w:r");
    auto properties = run.append_child("w:rPr");
    set_val(properties, "w:color", "0000FF");
    set_val(properties, "w:u", "single");
    add_text(run, p.display);
    return true;
  }

  // The link texts the paragraph shows, each with its first place in the text.
  void find_shown_displays(const std::string& text) {
    if (++generation_ == 0) {
      std::fill(shown_.begin(), shown_.end(), 0);
      generation_ = 1;
    }
    shown_list_.clear();
    const auto show = [&](std::uint32_t d, std::size_t at) {
      shown_[d] = generation_;
      shown_at_[d] = at;
      shown_list_.push_back(d);
    };
    if (empty_display_) show(*empty_display_, 0);
    display_search_->find_each(text, [&](std::size_t id, std::size_t end) {
      const std::uint32_t d = searched_display_[id];
      show(d, end - displays_[d].size());
    });
  }

  [[nodiscard]] bool shown(std::size_t link) const { return shown_[display_of_[link]] == generation_; }

  // The paragraph's link: among the lines holding one of its direct runs (or
  // its whole text, which holds them all), the first line, then the first
  // link of that line, whose text the paragraph shows. Only lines holding
  // such a link can answer, and so can only lines holding a run: whichever
  // of the two sets is smaller is walked in line order.
  bool process_embedded_links(std::size_t index, pugi::xml_node paragraph, const std::string& text) {
    if (!has_direct_run(paragraph)) return false;
    find_shown_displays(text);
    std::size_t by_links = 0;
    for (const std::uint32_t d : shown_list_) by_links += lines_of_display_[d].size();
    const auto& runs = runs_of_[index];
    bool runs_listed = true;
    std::size_t by_runs = 0;
    for (const std::uint32_t id : runs) {
      if (id == kEveryLine || run_line_count_[id] > kRunLinesKept) {
        runs_listed = false;
        break;
      }
      by_runs += run_line_count_[id];
    }

    // Lines holding a run, or lines holding a shown link text; the other
    // condition is checked on each.
    const bool by_run_lines = runs_listed && by_runs <= by_links;
    candidates_.clear();
    std::vector<std::string> run_texts;
    if (by_run_lines) {
      for (const std::uint32_t id : runs) candidates_.insert(candidates_.end(), run_lines_[id].begin(), run_lines_[id].end());
    } else {
      for (const std::uint32_t d : shown_list_) {
        candidates_.insert(candidates_.end(), lines_of_display_[d].begin(), lines_of_display_[d].end());
      }
      for (const auto run : paragraph.children("w:r")) run_texts.push_back(run_text(run));
    }
    std::sort(candidates_.begin(), candidates_.end());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());

    for (const std::size_t line : candidates_) {
      if (!by_run_lines && std::none_of(run_texts.begin(), run_texts.end(), [&](const std::string& t) {
            return lines_[line].find(t) != std::string_view::npos;
          })) {
        continue;
      }
      for (const std::size_t i : links_in_line_[line]) {
        if (shown(i)) {
          rebuild(paragraph, text, patterns_[i].url);
          return true;
        }
      }
    }
    return false;
  }

  // The paragraph's text again, as plain pieces and hyperlinks to `url`;
  // every piece keeps the character formatting of the run it came from, and
  // a piece of a converter's hyperlink to another URL stays in that link.
  void rebuild(pugi::xml_node paragraph, const std::string& text, const std::string& url) {
    pugi::xml_document keep;  // the former runs and links, while the paragraph is rewritten
    std::vector<std::size_t> starts;  // of each piece in the text, ascending
    std::vector<Piece> pieces;
    std::size_t offset = 0;
    pugi::xml_node original_link;  // the converter's link of the pieces before, as found
    pugi::xml_node kept_link;      // and its copy
    for (const auto& piece : pieces_of(paragraph)) {
      starts.push_back(offset);
      if (piece.hyperlink && piece.hyperlink != original_link) {
        original_link = piece.hyperlink;
        kept_link = keep.append_child("w:hyperlink");
        for (const auto attribute : piece.hyperlink.attributes()) kept_link.append_copy(attribute);
      }
      pieces.push_back(Piece{keep.append_copy(piece.run), piece.text, piece.hyperlink ? kept_link : pugi::xml_node()});
      offset += piece.text.size();
    }
    empty_paragraph(paragraph);

    // Pieces are written in text order, so each call starts at the first
    // piece that reaches past `from` rather than at the first piece. Outside
    // a link to `url`, a piece of another link goes back into a copy of that
    // link, one copy for its pieces in a row.
    pugi::xml_node open_link;   // the copy written last, while nothing else follows it
    pugi::xml_node open_origin;  // the kept link it copies
    const auto emit = [&](pugi::xml_node parent, std::size_t from, std::size_t to, bool link_look) {
      auto first = std::upper_bound(starts.begin(), starts.end(), from);
      if (first != starts.begin()) --first;
      for (auto k = static_cast<std::size_t>(first - starts.begin()); k < pieces.size() && starts[k] < to; ++k) {
        const auto& piece = pieces[k];
        const std::size_t a = std::max(from, starts[k]);
        const std::size_t b = std::min(to, starts[k] + piece.text.size());
        if (a >= b) continue;
        pugi::xml_node holder = parent;
        if (!link_look && piece.hyperlink) {
          if (open_origin != piece.hyperlink || open_link != parent.last_child()) {
            open_link = parent.append_copy(piece.hyperlink);
            open_origin = piece.hyperlink;
          }
          holder = open_link;
        }
        auto run = holder.append_child("w:r");
        auto properties = piece.run.child("w:rPr") ? run.append_copy(piece.run.child("w:rPr")) : pugi::xml_node();
        if (link_look || piece.hyperlink) {
          if (!properties) properties = run.append_child("w:rPr");
          set_val(properties, "w:color", "0000FF");
          set_val(properties, "w:u", "single");
        }
        add_text(run, text.substr(a, b - a));
      }
    };

    // The links to `url` whose text the paragraph shows, by first place,
    // then text; links to other URLs stay as the converter wrote them.
    std::vector<std::pair<std::size_t, std::string_view>> links;
    for (const std::uint32_t d : shown_list_) {
      if (!displays_[d].empty() && first_link_to_.contains(DisplayUrl{d, url})) links.emplace_back(shown_at_[d], displays_[d]);
    }
    std::sort(links.begin(), links.end());
    std::size_t last_end = 0;
    for (const auto& [start, display] : links) {
      // Never a text written already.
      if (start < last_end) continue;
      if (start > last_end) emit(paragraph, last_end, start, false);
      emit(new_hyperlink(paragraph, url), start, start + display.size(), true);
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

  std::vector<std::string_view> displays_;                           // distinct link texts
  std::unordered_map<std::string_view, std::uint32_t> display_ids_;  // text -> id
  std::vector<std::uint32_t> display_of_;                            // per link, its text's id
  std::vector<std::vector<std::size_t>> display_links_;              // per text, its links in link order
  std::unordered_map<DisplayUrl, std::size_t, DisplayUrlHash> first_link_to_;  // (text, URL) -> first such link
  std::optional<std::uint32_t> empty_display_;
  std::vector<std::uint32_t> searched_display_;  // search id -> text id (non-empty texts)
  std::optional<StringSetSearch> display_search_;

  std::vector<std::vector<std::size_t>> links_in_line_;     // per line, the links it holds, in link order
  std::vector<std::size_t> link_lines_;                     // lines holding a link, ascending
  std::vector<std::vector<std::size_t>> lines_of_display_;  // per text, the lines holding a link with it, ascending

  std::vector<std::vector<std::uint32_t>> runs_of_;  // per paragraph, its direct run texts' ids
  std::vector<std::vector<std::size_t>> run_lines_;  // per run text, the link lines holding it (the first kRunLinesKept)
  std::vector<std::size_t> run_line_count_;         // per run text, how many link lines hold it

  // The current paragraph's shown link texts.
  std::vector<std::uint32_t> shown_;  // per text, the generation that saw it
  std::vector<std::size_t> shown_at_;
  std::vector<std::uint32_t> shown_list_;
  std::uint32_t generation_ = 0;
  std::vector<std::size_t> candidates_;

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
  std::vector<pugi::xml_node> paragraphs;
  for (const auto paragraph : body.children("w:p")) paragraphs.push_back(paragraph);
  Walk walk(link_patterns, markdown_content, add_relationship, paragraphs);
  for (std::size_t i = 0; i < paragraphs.size(); ++i) walk.process(i, paragraphs[i]);
}

}  // namespace vesk::google_docs::markdown
