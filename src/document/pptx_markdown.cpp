// PPTX slide text: the slides in the order the presentation lists them, each
// slide's shapes in drawing order, titles as headings and tables as tables.
// What a small hostile archive can make a reader hold is bounded part by part:
// one part's tree at a time, its parse under a byte bound, the text under its
// cap as it is written. Every part is unpacked into one buffer the reading
// keeps and parsed where it stands, so a presentation that lists a part of
// megabytes again and again allocates it once, not twice a slide.

#include "document/conversion_permits.hpp"
#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document/xml.hpp"
#include "json/json.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace vesk::document {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kOfficeDocumentRelation =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kDefaultPresentation = "ppt/presentation.xml";

// Prefixes are the document's choice; parts are matched by local name.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node child_named(const pugi::xml_node& node, std::string_view name) {
  for (const pugi::xml_node& child : node.children()) {
    if (local_name(child) == name) return child;
  }
  return {};
}

// The relationship id of an element ("r:id", whatever the prefix).
std::string relationship_id(const pugi::xml_node& node) {
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    std::string_view name = attribute.name();
    const auto colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == "id") return attribute.value();
  }
  return {};
}

// "ppt/slides/../media/x.png" → "ppt/media/x.png"; a leading "/" is the
// archive's root. None when the path climbs out of the archive.
std::optional<std::string> resolve_part(std::string_view base_directory, std::string_view target) {
  std::string joined = target.starts_with('/') ? std::string(target.substr(1))
                                               : std::string(base_directory) + std::string(target);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= joined.size()) {
    const auto end = std::min(joined.find('/', start), joined.size());
    const std::string segment = joined.substr(start, end - start);
    if (segment == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string path;
  for (const auto& segment : segments) path += (path.empty() ? "" : "/") + segment;
  return path;
}

std::string directory_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

std::string relationships_part(std::string_view part) {
  const auto slash = part.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? part : part.substr(slash + 1);
  return directory_of(part) + "_rels/" + std::string(name) + ".rels";
}

// A paragraph's text: runs and fields, a line break as a new line.
std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string text;
  for (const pugi::xml_node& child : paragraph.children()) {
    const std::string_view name = local_name(child);
    if (name == "r" || name == "fld") {
      text += child_named(child, "t").text().get();
    } else if (name == "br") {
      text += '\n';
    }
  }
  return text;
}

std::vector<std::string> body_paragraphs(const pugi::xml_node& body) {
  std::vector<std::string> paragraphs;
  for (const pugi::xml_node& child : body.children()) {
    if (local_name(child) != "p") continue;
    std::string text = paragraph_text(child);
    if (text.find_first_not_of(" \t\n") != std::string::npos) paragraphs.push_back(std::move(text));
  }
  return paragraphs;
}

bool is_title(const pugi::xml_node& shape) {
  const pugi::xml_node placeholder = child_named(child_named(child_named(shape, "nvSpPr"), "nvPr"), "ph");
  const std::string_view type = placeholder.attribute("type").value();
  return type == "title" || type == "ctrTitle";
}

std::string table_cell(const pugi::xml_node& cell) {
  std::string text;
  for (const std::string& paragraph : body_paragraphs(child_named(cell, "txBody"))) {
    if (!text.empty()) text += ' ';
    text += paragraph;
  }
  std::string escaped;
  for (char c : text) {
    if (c == '|') escaped += "\\|";
    else escaped += c == '\n' ? ' ' : c;
  }
  return escaped;
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// Everything one reading shares: the archive, the limits, the clock, and the
// text so far.
class Reader {
 public:
  Reader(std::string_view content, const MarkdownLimits& limits)
      : archive_(std::string(content), limits.archive),
        limits_(limits),
        xml_limits_{.max_parse_bytes = limits.max_pptx_parse_bytes},
        deadline_(Clock::now() + limits.time_limit) {}

  std::string read() {
    std::string presentation;
    for_each_relationship("", [&](const std::string&, Relationship relationship) {
      if (presentation.empty() && relationship.type == kOfficeDocumentRelation) {
        presentation = std::move(relationship.target);
      }
    });
    if (presentation.empty()) presentation = kDefaultPresentation;
    const std::vector<std::string> slide_ids = listed_slides(presentation);
    // Only the listed slides' relationships are kept, so what is held stays
    // in proportion to the list, not to the relationships part.
    const std::set<std::string, std::less<>> wanted(slide_ids.begin(), slide_ids.end());
    std::map<std::string, std::string, std::less<>> targets;
    for_each_relationship(presentation, [&](const std::string& id, Relationship relationship) {
      if (wanted.contains(id)) targets.insert_or_assign(id, std::move(relationship.target));
    });
    std::size_t number = 0;
    for (const std::string& id : slide_ids) {
      const auto found = targets.find(id);
      if (found == targets.end()) throw DocumentError("The presentation lists a slide it does not contain");
      check_time();
      write_slide(found->second, ++number);
    }
    if (!markdown_.empty()) markdown_ += '\n';
    return std::move(markdown_);
  }

 private:
  // One part's tree at a time: each is dropped before the next is read, as
  // it points into part_text_, which the next read overwrites.
  pugi::xml_document parse(const std::string& part) {
    if (!archive_.read_if_present(part, part_text_)) throw DocumentError("The archive has no entry " + part);
    return parse_xml_in_place(part_text_, part, xml_limits_);
  }

  void check_time() const {
    if (Clock::now() >= deadline_) {
      throw DocumentError("Reading the presentation took longer than " + describe_time_limit(limits_.time_limit));
    }
  }

  // Walks and tables may take long on one slide: the clock is looked at
  // every so many steps of them.
  void step() {
    if (++steps_ % 4096 == 0) check_time();
  }

  // The text is refused the moment it would pass its cap: a table pads each
  // row to its widest, so its text grows with rows times columns, far beyond
  // the XML it comes from.
  void write(std::string_view text) {
    // Counted as it will be answered; the bytes are the lower bound, looked at first.
    if (markdown_.size() + text.size() > limits_.max_output_bytes ||
        (encoded_ += json::string_literal_size(text) - 2) > limits_.max_output_bytes) {
      throw DocumentError("The presentation's text exceeds " + std::to_string(limits_.max_output_bytes) + " bytes");
    }
    markdown_ += text;
  }

  template <class Visit>
  void for_each_relationship(std::string_view part, Visit&& visit) {
    const std::string name = relationships_part(part);
    if (!archive_.read_if_present(name, part_text_)) return;
    // Visits read no part while the document points into part_text_.
    const pugi::xml_document document = parse_xml_in_place(part_text_, name, xml_limits_);
    for (const pugi::xml_node& node : document.document_element().children()) {
      if (local_name(node) != "Relationship") continue;
      if (std::strcmp(node.attribute("TargetMode").value(), "External") == 0) continue;
      if (auto target = resolve_part(directory_of(part), node.attribute("Target").value())) {
        visit(node.attribute("Id").value(), Relationship{node.attribute("Type").value(), std::move(*target)});
      }
    }
  }

  // The relationship ids of the slides, in the presentation's order. A
  // presentation has no more slides than its archive has entries.
  std::vector<std::string> listed_slides(const std::string& presentation) {
    const pugi::xml_document document = parse(presentation);
    std::vector<std::string> ids;
    for (const pugi::xml_node& entry : child_named(document.document_element(), "sldIdLst").children()) {
      if (local_name(entry) != "sldId") continue;
      if (ids.size() == limits_.archive.max_entries) {
        throw DocumentError("The presentation lists more than " + std::to_string(limits_.archive.max_entries) +
                            " slides");
      }
      ids.push_back(relationship_id(entry));
    }
    return ids;
  }

  void write_slide(const std::string& part, std::size_t number) {
    const pugi::xml_document slide = parse(part);
    if (!markdown_.empty()) write("\n\n");
    write("## Slide " + std::to_string(number));
    write_shapes(child_named(child_named(slide.document_element(), "cSld"), "spTree"));
  }

  // The shapes of a shape tree in drawing order. Groups nest to any depth in
  // a hostile slide, so they are walked with a stack of our own (the next
  // shape to visit at each open level), never by recursion.
  void write_shapes(const pugi::xml_node& tree) {
    std::vector<pugi::xml_node> next{tree.first_child()};
    while (!next.empty()) {
      const pugi::xml_node shape = next.back();
      if (!shape) {
        next.pop_back();
        continue;
      }
      next.back() = shape.next_sibling();
      step();
      const std::string_view name = local_name(shape);
      if (name == "sp") {
        write_text_body(child_named(shape, "txBody"), is_title(shape));
      } else if (name == "grpSp") {
        next.push_back(shape.first_child());
      } else if (name == "graphicFrame") {
        const pugi::xml_node data = child_named(child_named(shape, "graphic"), "graphicData");
        if (const pugi::xml_node table = child_named(data, "tbl")) write_table(table);
      }
    }
  }

  // Each paragraph with text as a block of its own, a title's as a heading.
  void write_text_body(const pugi::xml_node& body, bool title) {
    for (const pugi::xml_node& child : body.children()) {
      if (local_name(child) != "p") continue;
      const std::string text = paragraph_text(child);
      if (text.find_first_not_of(" \t\n") == std::string::npos) continue;
      write(title ? "\n\n### " : "\n\n");
      write(text);
    }
  }

  // Written row by row from the tree, never held whole: only the width is
  // found first.
  void write_table(const pugi::xml_node& table) {
    std::size_t columns = 0;
    bool any_row = false;
    for (const pugi::xml_node& row : table.children()) {
      if (local_name(row) != "tr") continue;
      any_row = true;
      std::size_t cells = 0;
      for (const pugi::xml_node& cell : row.children()) cells += local_name(cell) == "tc" ? 1 : 0;
      columns = std::max(columns, cells);
      step();
    }
    if (!any_row || columns == 0) return;
    write("\n\n");
    bool first = true;
    for (const pugi::xml_node& row : table.children()) {
      if (local_name(row) != "tr") continue;
      if (!first) write("\n");
      write("|");
      std::size_t written = 0;
      for (const pugi::xml_node& cell : row.children()) {
        if (local_name(cell) != "tc") continue;
        write(" " + table_cell(cell) + " |");
        ++written;
      }
      for (; written < columns; ++written) write("  |");
      step();
      if (first) {
        write("\n|");
        for (std::size_t i = 0; i < columns; ++i) write(" --- |");
        first = false;
      }
    }
  }

  ZipArchive archive_;
  const MarkdownLimits& limits_;
  XmlLimits xml_limits_;
  Clock::time_point deadline_;
  std::size_t steps_ = 0;
  // The text of the part being read. Its room stays for the next: a block of
  // megabytes freed goes back to the system at once (jemalloc gives back a
  // freed range of 8 MiB or more without waiting for its decay), and taking it
  // again faulted in every page, for each slide of a presentation listing a
  // large one many times, several times the reading's own work.
  std::string part_text_;
  std::string markdown_;
  std::size_t encoded_ = 0;  // the length of markdown_ once JSON-escaped
};

}  // namespace

std::string pptx_to_markdown(std::string_view content, const MarkdownLimits& limits) {
  // Read in this process, but counted with the conversions: what one reading
  // may hold is bounded (MarkdownLimits), and the permits bound how many run.
  const host::runtime::FairQueue::Unit running = conversion_permits().acquire();
  return Reader(content, limits).read();
}

}  // namespace vesk::document
