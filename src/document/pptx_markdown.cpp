// PPTX slide text: the slides in the order the presentation lists them, each
// slide's shapes in drawing order, titles as headings and tables as tables.

#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document/xml.hpp"

#include <cstring>
#include <map>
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

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

std::map<std::string, Relationship> read_relationships(ZipArchive& archive, std::string_view part) {
  std::map<std::string, Relationship> relationships;
  const std::string name = relationships_part(part);
  const auto text = archive.read_if_present(name);
  if (!text) return relationships;
  const pugi::xml_document document = parse_xml(*text, name);
  for (const pugi::xml_node& node : document.document_element().children()) {
    if (local_name(node) != "Relationship") continue;
    if (std::strcmp(node.attribute("TargetMode").value(), "External") == 0) continue;
    if (auto target = resolve_part(directory_of(part), node.attribute("Target").value())) {
      relationships[node.attribute("Id").value()] = {node.attribute("Type").value(), std::move(*target)};
    }
  }
  return relationships;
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

std::string table_markdown(const pugi::xml_node& table) {
  std::vector<std::vector<std::string>> rows;
  std::size_t columns = 0;
  for (const pugi::xml_node& row : table.children()) {
    if (local_name(row) != "tr") continue;
    std::vector<std::string> cells;
    for (const pugi::xml_node& cell : row.children()) {
      if (local_name(cell) == "tc") cells.push_back(table_cell(cell));
    }
    columns = std::max(columns, cells.size());
    rows.push_back(std::move(cells));
  }
  if (rows.empty() || columns == 0) return {};
  std::string out;
  auto write_row = [&](const std::vector<std::string>& cells) {
    out += '|';
    for (std::size_t i = 0; i < columns; ++i) out += ' ' + (i < cells.size() ? cells[i] : std::string()) + " |";
    out += '\n';
  };
  write_row(rows.front());
  out += '|';
  for (std::size_t i = 0; i < columns; ++i) out += " --- |";
  out += '\n';
  for (std::size_t i = 1; i < rows.size(); ++i) write_row(rows[i]);
  out.pop_back();
  return out;
}

// The blocks of a shape tree (or group) in drawing order.
void shape_blocks(const pugi::xml_node& tree, std::vector<std::string>& blocks) {
  for (const pugi::xml_node& shape : tree.children()) {
    const std::string_view name = local_name(shape);
    if (name == "sp") {
      const bool title = is_title(shape);
      for (std::string& paragraph : body_paragraphs(child_named(shape, "txBody"))) {
        blocks.push_back(title ? "### " + paragraph : std::move(paragraph));
      }
    } else if (name == "grpSp") {
      shape_blocks(shape, blocks);
    } else if (name == "graphicFrame") {
      const pugi::xml_node data = child_named(child_named(shape, "graphic"), "graphicData");
      if (const pugi::xml_node table = child_named(data, "tbl")) {
        if (std::string text = table_markdown(table); !text.empty()) blocks.push_back(std::move(text));
      }
    }
  }
}

std::string slide_markdown(ZipArchive& archive, const std::string& part, std::size_t number) {
  const pugi::xml_document slide = parse_xml(archive.read(part), part);
  std::vector<std::string> blocks;
  shape_blocks(child_named(child_named(slide.document_element(), "cSld"), "spTree"), blocks);
  std::string out = "## Slide " + std::to_string(number);
  for (const std::string& block : blocks) out += "\n\n" + block;
  return out;
}

std::string presentation_part(ZipArchive& archive) {
  for (const auto& [id, relationship] : read_relationships(archive, "")) {
    if (relationship.type == kOfficeDocumentRelation) return relationship.target;
  }
  return std::string(kDefaultPresentation);
}

}  // namespace

std::string pptx_to_markdown(std::string_view content, const MarkdownLimits& limits) {
  const auto deadline = Clock::now() + limits.time_limit;
  ZipArchive archive(std::string(content), limits.archive);
  const std::string presentation = presentation_part(archive);
  const pugi::xml_document document = parse_xml(archive.read(presentation), presentation);
  const auto relationships = read_relationships(archive, presentation);
  std::string markdown;
  std::size_t number = 0;
  for (const pugi::xml_node& entry : child_named(document.document_element(), "sldIdLst").children()) {
    if (local_name(entry) != "sldId") continue;
    const auto found = relationships.find(relationship_id(entry));
    if (found == relationships.end()) throw DocumentError("The presentation lists a slide it does not contain");
    if (Clock::now() >= deadline) {
      throw DocumentError("Reading the presentation took longer than " +
                          describe_time_limit(limits.time_limit));
    }
    if (!markdown.empty()) markdown += "\n\n";
    markdown += slide_markdown(archive, found->second.target, ++number);
    if (markdown.size() > limits.max_output_bytes) {
      throw DocumentError("The presentation's text exceeds " + std::to_string(limits.max_output_bytes) + " bytes");
    }
  }
  if (!markdown.empty()) markdown += '\n';
  return markdown;
}

}  // namespace vesk::document
