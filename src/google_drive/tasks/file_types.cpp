#include "google_drive/tasks/file_types.hpp"

#include <unordered_map>

namespace vesk::google_drive::tasks {

using common::MimeTypes;

const std::vector<std::pair<common::MimeType, std::string_view>>& mimetype_to_file_type() {
  static const std::vector<std::pair<common::MimeType, std::string_view>> table{
      {MimeTypes::GOOGLE_DOCS, "documents"},
      {MimeTypes::DOC, "documents"},
      {MimeTypes::DOCX, "documents"},
      {MimeTypes::ODT, "documents"},
      {MimeTypes::TXT, "documents"},
      {MimeTypes::RTF, "documents"},
      {MimeTypes::PDF, "documents"},
      {MimeTypes::MARKDOWN, "documents"},
      {MimeTypes::GOOGLE_SPREADSHEET, "spreadsheets"},
      {MimeTypes::XLS, "spreadsheets"},
      {MimeTypes::XLSX, "spreadsheets"},
      {MimeTypes::ODS, "spreadsheets"},
      {MimeTypes::CSV, "spreadsheets"},
      {MimeTypes::GOOGLE_SLIDE, "presentations"},
      {MimeTypes::PPT, "presentations"},
      {MimeTypes::PPTX, "presentations"},
      {MimeTypes::ODP, "presentations"},
      {MimeTypes::GOOGLE_FORM, "forms_and_templates"},
      {MimeTypes::DOTX, "forms_and_templates"},
      {MimeTypes::XLTX, "forms_and_templates"},
  };
  return table;
}

std::string_view get_file_type_category(std::string_view mime_type) {
  static const std::unordered_map<std::string_view, std::string_view> index = [] {
    std::unordered_map<std::string_view, std::string_view> out;
    for (const auto& [type, category] : mimetype_to_file_type()) out.emplace(type.value(), category);
    return out;
  }();
  const auto found = index.find(mime_type);
  return found == index.end() ? std::string_view("others") : found->second;
}

std::string get_summarize_all_files_cache_key(std::string_view email) {
  std::string key(GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_KEY);
  key += '_';
  key += email;
  return key;
}

std::string get_summarize_files_cache_key(std::string_view email, std::string_view folder_id) {
  std::string key(GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_KEY);
  key += '_';
  key += email;
  key += '_';
  key += folder_id;
  return key;
}

}  // namespace vesk::google_drive::tasks
