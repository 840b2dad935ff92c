#include "google_drive/requests/permissions.hpp"

#include "google/requests/comments.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <exception>

namespace vesk::google_drive::requests {
namespace {

const record::FieldOptions kAbsent{.default_value = nullptr};

template <class R>
void check_expiration(const R& request) {
  try {
    (void)google::requests::validate_date_format(request.expiration_time);
  } catch (const record::ValueError& error) {
    std::throw_with_nested(record::ValueError(std::string("Invalid date format for expiration_time: ") + error.what()));
  }
}

}  // namespace

const record::EnumSpec<RoleEnum>& describe_enum(RoleEnum) {
  static const record::EnumSpec<RoleEnum> spec("RoleEnum",
                                               {{RoleEnum::READER, "reader"},
                                                {RoleEnum::COMMENTER, "commenter"},
                                                {RoleEnum::WRITER, "writer"},
                                                {RoleEnum::FILE_ORGANIZER, "fileOrganizer"},
                                                {RoleEnum::ORGANIZER, "organizer"},
                                                {RoleEnum::OWNER, "owner"}},
                                               "Enum for permission roles.");
  return spec;
}

const record::EnumSpec<TypeEnum>& describe_enum(TypeEnum) {
  static const record::EnumSpec<TypeEnum> spec(
      "TypeEnum",
      {{TypeEnum::USER, "user"}, {TypeEnum::GROUP, "group"}, {TypeEnum::DOMAIN, "domain"}, {TypeEnum::ANYONE, "anyone"}},
      "Enum for permission types.");
  return spec;
}

const record::RecordType& BasePermissionRequest::record_type() {
  using R = BasePermissionRequest;
  static const auto type = record::Record<R>("BasePermissionRequest")
                               .description("Base class for permission requests.")
                               .base<handler::BaseRequestModel>()
                               .field(&R::file_id, "file_id")
                               .field(&R::supports_all_drives, "supports_all_drives", kAbsent)
                               .field(&R::use_domain_admin_access, "use_domain_admin_access", kAbsent)
                               .build();
  return *type;
}

const record::RecordType& CreatePermissionRequest::record_type() {
  using R = CreatePermissionRequest;
  static const auto type = record::Record<R>("CreatePermissionRequest")
                               .description("Create permission request model.")
                               .base<BasePermissionRequest>()
                               .field(&R::role, "role")
                               .field(&R::type, "type")
                               .field(&R::email_address, "email_address", kAbsent)
                               .field(&R::expiration_time, "expiration_time", kAbsent)
                               .field(&R::allow_file_discovery, "allow_file_discovery", kAbsent)
                               .field(&R::view, "view", kAbsent)
                               .field(&R::email_message, "email_message", kAbsent)
                               .field(&R::move_to_new_owners_root, "move_to_new_owners_root", kAbsent)
                               .field(&R::send_notification_email, "send_notification_email", kAbsent)
                               .field(&R::transfer_ownership, "transfer_ownership", kAbsent)
                               .check(check_expiration<R>)
                               .build();
  return *type;
}

const record::RecordType& ListPermissionRequest::record_type() {
  using R = ListPermissionRequest;
  static const auto type = record::Record<R>("ListPermissionRequest")
                               .description("List permission request model.")
                               .base<BasePermissionRequest>()
                               .field(&R::include_permissions_for_view, "include_permissions_for_view", kAbsent)
                               .field(&R::page_size, "page_size", kAbsent)
                               .field(&R::page_token, "page_token", kAbsent)
                               .build();
  return *type;
}

const record::RecordType& GetPermissionRequest::record_type() {
  using R = GetPermissionRequest;
  static const auto type = record::Record<R>("GetPermissionRequest")
                               .description("Get permission request model.")
                               .base<BasePermissionRequest>()
                               .field(&R::permission_id, "permission_id")
                               .build();
  return *type;
}

const record::RecordType& UpdatePermissionRequest::record_type() {
  using R = UpdatePermissionRequest;
  static const auto type = record::Record<R>("UpdatePermissionRequest")
                               .description("Update permission request model.")
                               .base<BasePermissionRequest>()
                               .field(&R::permission_id, "permission_id")
                               .field(&R::role, "role", kAbsent)
                               .field(&R::expiration_time, "expiration_time", kAbsent)
                               .field(&R::remove_expiration, "remove_expiration", kAbsent)
                               .field(&R::transfer_ownership, "transfer_ownership", kAbsent)
                               .field(&R::enforce_expensive_access, "enforce_expensive_access", kAbsent)
                               .check(check_expiration<R>)
                               .build();
  return *type;
}

const record::RecordType& DeletePermissionRequest::record_type() {
  using R = DeletePermissionRequest;
  static const auto type =
      record::Record<R>("DeletePermissionRequest")
          .description("Delete permission request model.")
          .base<BasePermissionRequest>()
          .field(&R::file_id, "file_id", {.description = "The ID of the file to which the permission belongs."})
          .field(&R::permission_id, "permission_id")
          .field(&R::enforce_expensive_access, "enforce_expensive_access", kAbsent)
          .build();
  return *type;
}

}  // namespace vesk::google_drive::requests
