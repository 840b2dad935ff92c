#include "google_drive/helpers/download_file.hpp"

#include "google/client/params.hpp"
#include "google_drive/requests/download.hpp"
#include "google/services/drive_files.hpp"

#include <array>
#include <tuple>
#include <utility>

namespace vesk::google_drive::helpers {

using google::client::optional_param;
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION{{
    {"application/vnd.google-apps.document", "docx"},
    {"application/vnd.google-apps.spreadsheet", "xlsx"},
    {"application/vnd.google-apps.presentation", "pptx"},
    {"application/vnd.google-apps.drawing", "png"},
    {"application/vnd.google-apps.script", "json"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> EXPORT_EXTENSION_MIMETYPE{{
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"html", "text/html"},
    {"txt", "text/plain"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"csv", "text/csv"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"svg", "image/svg+xml"},
    {"json", "application/json"},
    {"epub", "application/epub+zip"},
    {"md", "text/markdown"},
}};

// Where a Google type's export table names its own type for a format, Drive
// exports to that type only: Apps Script's JSON is its script+json, never
// plain application/json (Drive refuses that with 400).
constexpr std::array<std::tuple<std::string_view, std::string_view, std::string_view>, 1> OWN_EXPORT_MIMETYPE{{
    {"application/vnd.google-apps.script", "json", "application/vnd.google-apps.script+json"},
}};

std::string text_member(const json::Value& object, std::string_view name, std::string fallback) {
  const auto* o = object.if_object();
  const auto* v = o != nullptr ? o->if_contains(name) : nullptr;
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : fallback;
}

}  // namespace

bool is_google_workspace_file(std::string_view mime_type) {
  return mime_type.starts_with("application/vnd.google-apps.");
}

std::string default_export_format(std::string_view mime_type) {
  for (const auto& [type, format] : GOOGLE_WORKSPACE_FILE_MIMETYPE_EXTENSION) {
    if (type == mime_type) return std::string(format);
  }
  return "pdf";
}

std::string export_mime_type(std::string_view file_type, std::string_view export_format) {
  for (const auto& [source, format, type] : OWN_EXPORT_MIMETYPE) {
    if (source == file_type && format == export_format) return std::string(type);
  }
  for (const auto& [format, type] : EXPORT_EXTENSION_MIMETYPE) {
    if (format == export_format) return std::string(type);
  }
  return "application/pdf";
}

std::string change_filename_extension(std::string_view filename, std::string_view extension) {
  const auto dot = filename.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? filename : filename.substr(0, dot);
  return std::string(stem) + "." + std::string(extension);
}

DownloadResult download_file(const requests::DownloadFileRequest& request,
                             const google::services::GoogleDriveFileService& file_service,
                             const google::services::GoogleDriveDownloadService& download_service) {
  const json::Value metadata = file_service.get_file({{"fileId", request.id},
                                                      {"fields", "id,name,mimeType,size"},
                                                      {"supportsAllDrives", optional_param(request.supports_all_drives)}});
  const std::string file_type = text_member(metadata, "mimeType", "");
  DownloadResult result{.filename = text_member(metadata, "name", "file"),
                        .mimetype = text_member(metadata, "mimeType", "application/octet-stream")};
  const bool has_revision = request.revision_id && !request.revision_id->empty();
  if (is_google_workspace_file(file_type) && !has_revision) {
    const std::string format = request.export_format && !request.export_format->empty()
                                   ? *request.export_format
                                   : default_export_format(file_type);
    const std::string type = export_mime_type(file_type, format);
    result.filename = change_filename_extension(result.filename, format);
    result.mimetype = type;
    // files.export takes no supportsAllDrives (Drive refuses it): the
    // metadata read above has found the file wherever it lives.
    result.content = download_service.export_file({{"fileId", request.id}, {"mimeType", type}});
  } else if (has_revision) {
    result.mimetype = "application/octet-stream";
    result.content = download_service.get_revision_media({{"fileId", request.id},
                                                          {"revisionId", *request.revision_id},
                                                          {"acknowledgeAbuse", optional_param(request.acknowledge_abuse)}});
  } else {
    result.content = download_service.get_file_media({{"fileId", request.id},
                                                      {"acknowledgeAbuse", optional_param(request.acknowledge_abuse)},
                                                      {"supportsAllDrives", optional_param(request.supports_all_drives)}});
  }
  result.size = result.content.size();
  return result;
}

}  // namespace vesk::google_drive::helpers
