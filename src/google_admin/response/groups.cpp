#include "google_admin/response/groups.hpp"

#include "record/typed_record.hpp"

namespace vesk::google_admin::response {

const record::RecordType& Group::record_type() {
  static const auto type =
      record::Record<Group>("Group")
          .description("Google Admin SDK Group Response.")
          .field(&Group::id, "id", {.description = "The ID of the group."})
          .field(&Group::email, "email", {.description = "The email of the group."})
          .field(&Group::name, "name", {.description = "The name of the group."})
          .field(&Group::description, "description", {.description = "The description of the group."})
          .field(&Group::admin_created, "admin_created",
                 {.description = "Whether the group was created by an admin. If false, the group was created by a "
                                 "user."})
          .field(&Group::direct_members_count, "direct_members_count",
                 {.description = "The number of direct members in the group. If a group is a member (child) of this "
                                 "group (the parent), members of the child group are not counted in the this "
                                 "property."})
          .field(&Group::kind, "kind", {.description = "The type of the API resource."})
          .field(&Group::etag, "etag", {.description = "ETag of the resource."})
          .field(&Group::aliases, "aliases",
                 {.default_value = json::Array{}, .description = "The list of a group's alias email addresses."})
          .field(&Group::non_editable_aliases, "non_editable_aliases",
                 {.default_value = json::Array{}, .description = "List of non-editable aliases for the group."})
          .build();
  return *type;
}

}  // namespace vesk::google_admin::response
