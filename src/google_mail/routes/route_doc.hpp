#pragma once
// The description texts of the Gmail routes: a summary line, optional note
// lines, then an "Args:" block, indented as callers and tools have always
// read them.

#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::google_mail::routes {

[[nodiscard]] inline std::string route_doc(std::string_view summary, std::initializer_list<std::string_view> args,
                                           std::initializer_list<std::string_view> notes = {}) {
  const std::string indent(12, ' ');
  std::string doc(summary);
  doc += "\n\n";
  if (notes.size() != 0) {
    for (const auto note : notes) doc += indent + std::string(note) + "\n";
    doc += "\n";
  }
  doc += indent + "Args:\n";
  for (const auto arg : args) doc += indent + "    " + std::string(arg) + "\n";
  doc += indent;
  return doc;
}

// The usual two arguments.
[[nodiscard]] inline std::string route_doc(std::string_view summary) {
  return route_doc(summary, {"request: The request object.", "http_headers: The HTTP headers."});
}

}  // namespace vesk::google_mail::routes
