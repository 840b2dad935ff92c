#pragma once
// The bodies of the Drive file routes: search, get, create (multipart, with
// the upload), create folder, update (multipart, optional upload), update
// folder, copy and delete.

#include "handler/model.hpp"
#include "record/enum_spec.hpp"
#include "record/input_file.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_drive::requests {

// The bodies of items a Drive search applies to; sent as its text.
enum class CorporaEnum { USER, DOMAIN, DRIVE, ALL_DRIVES };
const record::EnumSpec<CorporaEnum>& describe_enum(CorporaEnum);

struct SearchFileRequest : handler::BaseRequestModel {
  std::optional<std::int64_t> page_size = 100;
  std::optional<std::string> page_token;
  std::optional<std::string> query;
  std::optional<std::string> order_by;
  std::optional<CorporaEnum> corpora;
  std::optional<std::string> drive_id;
  std::optional<bool> include_items_from_all_drives;
  std::optional<std::string> spaces;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

struct GetFileRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

// Read from a multipart form. The field is spelled `resumeable` here and
// `resumable` in UpdateFileRequest: both are names callers send.
struct CreateFileRequest : handler::BaseRequestModel {
  record::InputFile file;
  std::optional<bool> resumeable = false;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> description;
  std::optional<bool> use_content_as_indexable_text = false;
  std::optional<bool> ignore_default_visibility;
  std::optional<bool> keep_revision_forever;
  std::optional<std::string> ocr_language;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

struct CreateFolderRequest : handler::BaseRequestModel {
  std::string name;
  std::optional<std::string> parent_folder_id;
  std::optional<std::string> description;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

struct UpdateFileRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<record::InputFile> file;
  std::optional<bool> resumable = false;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> add_parents;
  std::optional<std::string> remove_parents;
  std::optional<bool> keep_revision_forever;
  std::optional<std::string> ocr_language;
  std::optional<bool> use_content_as_indexable_text;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

struct UpdateFolderRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> add_parents;
  std::optional<std::string> remove_parents;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

struct CopyFileRequest : handler::BaseRequestModel {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> parent_folder_id;
  std::optional<bool> keep_revision_forever;
  std::optional<bool> ignore_default_visibility;
  std::optional<std::string> ocr_language;
  std::optional<bool> supports_all_drives;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::string> include_labels;

  static const record::RecordType& record_type();
};

// A plain record: deletion answers are never post-filtered.
struct DeleteFileRequest {
  std::string id;
  std::optional<bool> supports_all_drives;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_drive::requests
