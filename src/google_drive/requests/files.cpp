#include "google_drive/requests/files.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_drive::requests {
namespace {

const record::FieldOptions kAbsent{.default_value = nullptr};

using record::defaults_to_null;

}  // namespace

const record::EnumSpec<CorporaEnum>& describe_enum(CorporaEnum) {
  static const record::EnumSpec<CorporaEnum> spec("CorporaEnum", {{CorporaEnum::USER, "user"},
                                                                  {CorporaEnum::DOMAIN, "domain"},
                                                                  {CorporaEnum::DRIVE, "drive"},
                                                                  {CorporaEnum::ALL_DRIVES, "allDrives"}});
  return spec;
}

const record::RecordType& SearchFileRequest::record_type() {
  using R = SearchFileRequest;
  static const auto type =
      record::Record<R>("SearchFileRequest")
          .description("Search file request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::page_size, "page_size", {.default_value = 100, .ge = 1, .le = 1000})
          .field(&R::page_token, "page_token", kAbsent)
          .field(&R::query, "query", defaults_to_null("Drive search query, in Drive's query syntax."))
          .field(&R::order_by, "order_by", defaults_to_null("Comma-separated sort keys."))
          .field(&R::corpora, "corpora", kAbsent)
          .field(&R::drive_id, "drive_id", kAbsent)
          .field(&R::include_items_from_all_drives, "include_items_from_all_drives", kAbsent)
          .field(&R::spaces, "spaces", kAbsent)
          .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
          .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
          .field(&R::include_labels, "include_labels", kAbsent)
          .build();
  return *type;
}

const record::RecordType& GetFileRequest::record_type() {
  using R = GetFileRequest;
  static const auto type = record::Record<R>("GetFileRequest")
                               .description("Get file request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::id, "id")
                               .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
                               .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
                               .field(&R::include_labels, "include_labels", kAbsent)
                               .build();
  return *type;
}

const record::RecordType& CreateFileRequest::record_type() {
  using R = CreateFileRequest;
  static const auto type =
      record::Record<R>("CreateFileRequest")
          .description("Create file request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::file, "file")
          .field(&R::resumeable, "resumeable", {.default_value = false})
          .field(&R::parent_folder_id, "parent_folder_id", kAbsent)
          .field(&R::description, "description", kAbsent)
          .field(&R::use_content_as_indexable_text, "use_content_as_indexable_text", {.default_value = false})
          .field(&R::ignore_default_visibility, "ignore_default_visibility", kAbsent)
          .field(&R::keep_revision_forever, "keep_revision_forever", kAbsent)
          .field(&R::ocr_language, "ocr_language", defaults_to_null("ISO 639-1 language code for OCR."))
          .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
          .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
          .field(&R::include_labels, "include_labels", kAbsent)
          .build();
  return *type;
}

const record::RecordType& CreateFolderRequest::record_type() {
  using R = CreateFolderRequest;
  static const auto type = record::Record<R>("CreateFolderRequest")
                               .description("Create folder request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::name, "name")
                               .field(&R::parent_folder_id, "parent_folder_id", kAbsent)
                               .field(&R::description, "description", kAbsent)
                               .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
                               .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
                               .field(&R::include_labels, "include_labels", kAbsent)
                               .build();
  return *type;
}

const record::RecordType& UpdateFileRequest::record_type() {
  using R = UpdateFileRequest;
  static const auto type =
      record::Record<R>("UpdateFileRequest")
          .description("Update file request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::id, "id")
          .field(&R::file, "file", kAbsent)
          .field(&R::resumable, "resumable", {.default_value = false})
          .field(&R::name, "name", kAbsent)
          .field(&R::description, "description", kAbsent)
          .field(&R::add_parents, "add_parents", defaults_to_null("Comma-separated parent folder IDs to add."))
          .field(&R::remove_parents, "remove_parents", defaults_to_null("Comma-separated parent folder IDs to remove."))
          .field(&R::keep_revision_forever, "keep_revision_forever", kAbsent)
          .field(&R::ocr_language, "ocr_language", kAbsent)
          .field(&R::use_content_as_indexable_text, "use_content_as_indexable_text", kAbsent)
          .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
          .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
          .field(&R::include_labels, "include_labels", kAbsent)
          .build();
  return *type;
}

const record::RecordType& UpdateFolderRequest::record_type() {
  using R = UpdateFolderRequest;
  static const auto type =
      record::Record<R>("UpdateFolderRequest")
          .description("Update folder request model.")
          .base<handler::BaseRequestModel>()
          .field(&R::id, "id")
          .field(&R::name, "name", kAbsent)
          .field(&R::description, "description", kAbsent)
          .field(&R::add_parents, "add_parents", defaults_to_null("Comma-separated parent folder IDs to add."))
          .field(&R::remove_parents, "remove_parents", defaults_to_null("Comma-separated parent folder IDs to remove."))
          .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
          .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
          .field(&R::include_labels, "include_labels", kAbsent)
          .build();
  return *type;
}

const record::RecordType& CopyFileRequest::record_type() {
  using R = CopyFileRequest;
  static const auto type = record::Record<R>("CopyFileRequest")
                               .description("Copy file request model.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::id, "id")
                               .field(&R::name, "name", kAbsent)
                               .field(&R::description, "description", kAbsent)
                               .field(&R::parent_folder_id, "parent_folder_id", kAbsent)
                               .field(&R::keep_revision_forever, "keep_revision_forever", kAbsent)
                               .field(&R::ignore_default_visibility, "ignore_default_visibility", kAbsent)
                               .field(&R::ocr_language, "ocr_language", kAbsent)
                               .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
                               .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
                               .field(&R::include_labels, "include_labels", kAbsent)
                               .build();
  return *type;
}

const record::RecordType& DeleteFileRequest::record_type() {
  using R = DeleteFileRequest;
  static const auto type = record::Record<R>("DeleteFileRequest")
                               .description("Delete file request model.")
                               .field(&R::id, "id")
                               .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
                               .build();
  return *type;
}

}  // namespace vesk::google_drive::requests
