#include "google_drive/helpers/files.hpp"

#include "google/client/params.hpp"
#include "google_drive/requests/files.hpp"
#include "google/services/drive_files.hpp"

namespace vesk::google_drive::helpers {
namespace {

using google::client::optional_param;

json::Value optional_param(const std::optional<requests::CorporaEnum>& value) {
  return value ? json::Value(requests::describe_enum(*value).text(*value)) : json::Value(nullptr);
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// name, description and one parent, each only when given and not empty.
json::Object metadata(const std::optional<std::string>& name, const std::optional<std::string>& description,
                      const std::optional<std::string>& parent) {
  json::Object body;
  if (has_text(name)) body["name"] = *name;
  if (has_text(parent)) body["parents"] = json::Array{json::Value(*parent)};
  if (has_text(description)) body["description"] = *description;
  return body;
}

json::Value body_or_null(json::Object body) { return body.empty() ? json::Value(nullptr) : json::Value(std::move(body)); }

}  // namespace

std::string escape_query_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

google::client::MediaUpload media_of(const record::InputFile& file, bool resumable) {
  // Aliases the upload's own bytes: the stream keeps them alive, nothing is copied.
  std::shared_ptr<const std::string> content(file.stream(), &file.file().content());
  return {.data = std::move(content),
          .mimetype = file.content_type().value_or("application/octet-stream"),
          .resumable = resumable};
}

json::Value search_files(const requests::SearchFileRequest& r, const google::services::GoogleDriveFileService& service) {
  return service.list_files({{"pageSize", optional_param(r.page_size)},
                             {"pageToken", optional_param(r.page_token)},
                             {"q", optional_param(r.query)},
                             {"orderBy", optional_param(r.order_by)},
                             {"corpora", optional_param(r.corpora)},
                             {"driveId", optional_param(r.drive_id)},
                             {"includeItemsFromAllDrives", optional_param(r.include_items_from_all_drives)},
                             {"spaces", optional_param(r.spaces)},
                             {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                             {"supportsAllDrives", optional_param(r.supports_all_drives)},
                             {"includeLabels", optional_param(r.include_labels)},
                             {"fields", "*"}});
}

json::Value get_file(const requests::GetFileRequest& r, const google::services::GoogleDriveFileService& service) {
  return service.get_file({{"fileId", r.id},
                           {"supportsAllDrives", optional_param(r.supports_all_drives)},
                           {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                           {"includeLabels", optional_param(r.include_labels)},
                           {"fields", "*"}});
}

json::Value create_file(const requests::CreateFileRequest& r, const google::services::GoogleDriveFileService& service) {
  json::Object body;
  body["name"] = r.file.filename() ? json::Value(*r.file.filename()) : json::Value(nullptr);
  for (auto&& entry : metadata(std::nullopt, r.description, r.parent_folder_id)) body[entry.key()] = entry.value();
  return service.create_file({{"body", body},
                              {"supportsAllDrives", optional_param(r.supports_all_drives)},
                              {"keepRevisionForever", optional_param(r.keep_revision_forever)},
                              {"ocrLanguage", optional_param(r.ocr_language)},
                              {"useContentAsIndexableText", optional_param(r.use_content_as_indexable_text)},
                              {"ignoreDefaultVisibility", optional_param(r.ignore_default_visibility)},
                              {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                              {"includeLabels", optional_param(r.include_labels)},
                              {"fields", "*"}},
                             media_of(r.file, r.resumeable.value_or(false)));
}

json::Value create_folder(const requests::CreateFolderRequest& r, const google::services::GoogleDriveFileService& service) {
  json::Object body{{"name", r.name}, {"mimeType", std::string(kFolderMimeType)}};
  for (auto&& entry : metadata(std::nullopt, r.description, r.parent_folder_id)) body[entry.key()] = entry.value();
  return service.create_file({{"body", body},
                              {"supportsAllDrives", optional_param(r.supports_all_drives)},
                              {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                              {"includeLabels", optional_param(r.include_labels)},
                              {"fields", "*"}});
}

json::Value update_file(const requests::UpdateFileRequest& r, const google::services::GoogleDriveFileService& service) {
  std::optional<google::client::MediaUpload> media;
  if (r.file) media = media_of(*r.file, r.resumable.value_or(false));
  return service.update_file({{"fileId", r.id},
                              {"body", body_or_null(metadata(r.name, r.description, std::nullopt))},
                              {"addParents", optional_param(r.add_parents)},
                              {"removeParents", optional_param(r.remove_parents)},
                              {"keepRevisionForever", optional_param(r.keep_revision_forever)},
                              {"ocrLanguage", optional_param(r.ocr_language)},
                              {"useContentAsIndexableText", optional_param(r.use_content_as_indexable_text)},
                              {"supportsAllDrives", optional_param(r.supports_all_drives)},
                              {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                              {"includeLabels", optional_param(r.include_labels)},
                              {"fields", "*"}},
                             std::move(media));
}

json::Value update_folder(const requests::UpdateFolderRequest& r, const google::services::GoogleDriveFileService& service) {
  return service.update_file({{"fileId", r.id},
                              {"body", body_or_null(metadata(r.name, r.description, std::nullopt))},
                              {"addParents", optional_param(r.add_parents)},
                              {"removeParents", optional_param(r.remove_parents)},
                              {"supportsAllDrives", optional_param(r.supports_all_drives)},
                              {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                              {"includeLabels", optional_param(r.include_labels)},
                              {"fields", "*"}});
}

json::Value copy_file(const requests::CopyFileRequest& r, const google::services::GoogleDriveFileService& service) {
  return service.copy_file({{"fileId", r.id},
                            {"body", body_or_null(metadata(r.name, r.description, r.parent_folder_id))},
                            {"keepRevisionForever", optional_param(r.keep_revision_forever)},
                            {"ignoreDefaultVisibility", optional_param(r.ignore_default_visibility)},
                            {"ocrLanguage", optional_param(r.ocr_language)},
                            {"supportsAllDrives", optional_param(r.supports_all_drives)},
                            {"includePermissionsForView", optional_param(r.include_permissions_for_view)},
                            {"includeLabels", optional_param(r.include_labels)},
                            {"fields", "*"}});
}

json::Value delete_file(const requests::DeleteFileRequest& r, const google::services::GoogleDriveFileService& service) {
  return service.delete_file({{"fileId", r.id}, {"supportsAllDrives", optional_param(r.supports_all_drives)}});
}

}  // namespace vesk::google_drive::helpers
