#pragma once
// The bodies of the Drive permission routes.

#include "handler/model.hpp"
#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_drive::requests {

// Enum for permission roles.
enum class RoleEnum { READER, COMMENTER, WRITER, FILE_ORGANIZER, ORGANIZER, OWNER };
const record::EnumSpec<RoleEnum>& describe_enum(RoleEnum);

// Enum for permission types.
enum class TypeEnum { USER, GROUP, DOMAIN, ANYONE };
const record::EnumSpec<TypeEnum>& describe_enum(TypeEnum);

// Base class for permission requests.
struct BasePermissionRequest : handler::BaseRequestModel {
  std::string file_id;
  std::optional<bool> supports_all_drives;
  std::optional<bool> use_domain_admin_access;

  static const record::RecordType& record_type();
};

// `expiration_time` is checked as a date after the fields are valid. Nothing
// ties `email_address` to `type` here: create_permission decides.
struct CreatePermissionRequest : BasePermissionRequest {
  RoleEnum role = RoleEnum::READER;
  TypeEnum type = TypeEnum::USER;
  std::optional<std::string> email_address;
  std::optional<std::string> expiration_time;
  std::optional<bool> allow_file_discovery;
  std::optional<std::string> view;
  std::optional<std::string> email_message;
  std::optional<bool> move_to_new_owners_root;
  std::optional<bool> send_notification_email;
  std::optional<bool> transfer_ownership;

  static const record::RecordType& record_type();
};

struct ListPermissionRequest : BasePermissionRequest {
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token;

  static const record::RecordType& record_type();
};

struct GetPermissionRequest : BasePermissionRequest {
  std::string permission_id;

  static const record::RecordType& record_type();
};

struct UpdatePermissionRequest : BasePermissionRequest {
  std::string permission_id;
  std::optional<RoleEnum> role;
  std::optional<std::string> expiration_time;
  std::optional<bool> remove_expiration;
  std::optional<bool> transfer_ownership;
  std::optional<bool> enforce_expensive_access;

  static const record::RecordType& record_type();
};

struct DeletePermissionRequest : BasePermissionRequest {
  std::string permission_id;
  std::optional<bool> enforce_expensive_access;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_drive::requests
