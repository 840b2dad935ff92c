#include "web/path_template.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::web {

PathTemplate::PathTemplate(std::string_view text) : text_(text) {
  if (!text.starts_with("/")) throw std::invalid_argument("route path must start with '/': \"" + text_ + "\"");
  std::string_view rest = text.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    if (!segments_.empty() && segments_.back().kind == Kind::rest) {
      throw std::invalid_argument("a {name:path} parameter must end the route path: \"" + text_ + "\"");
    }
    if (piece.starts_with("{") && piece.ends_with("}") && piece.size() > 2) {
      std::string_view inner = piece.substr(1, piece.size() - 2);
      Kind kind = Kind::segment;
      if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
        const auto converter = inner.substr(colon + 1);
        if (converter == "path") {
          kind = Kind::rest;
        } else if (converter != "str") {
          throw std::invalid_argument("unknown path converter \"" + std::string(converter) + "\" in \"" + text_ + "\"");
        }
        inner = inner.substr(0, colon);
      }
      const bool valid_name = !inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!valid_name) throw std::invalid_argument("bad path parameter name in \"" + text_ + "\"");
      for (const auto& s : segments_) {
        if (s.kind != Kind::literal && s.text == inner) {
          throw std::invalid_argument("path parameter \"" + std::string(inner) + "\" repeats in \"" + text_ + "\"");
        }
      }
      segments_.push_back({kind, std::string(inner)});
    } else {
      if (piece.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("a path parameter must fill its whole segment: \"" + text_ + "\"");
      }
      segments_.push_back({Kind::literal, std::string(piece)});
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
}

bool PathTemplate::match(std::string_view path, Params* params) const {
  if (!path.starts_with("/")) return false;
  std::size_t pos = 1;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    if (segment.kind == Kind::rest) {
      if (params) params->add(segment.text, std::string(path.substr(pos)));
      return true;
    }
    const auto end = path.find('/', pos);
    const std::string_view piece = path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (segment.kind == Kind::literal ? piece != segment.text : piece.empty()) return false;
    const bool last = i + 1 == segments_.size();
    if (last != (end == std::string_view::npos)) return false;
    if (segment.kind == Kind::segment && params) params->add(segment.text, std::string(piece));
    pos = end + 1;
  }
  return true;
}

std::vector<PathTemplate::Kind> PathTemplate::kinds() const {
  std::vector<Kind> out;
  out.reserve(segments_.size());
  for (const auto& s : segments_) out.push_back(s.kind);
  return out;
}

}  // namespace vesk::web
