#pragma once
// One group as POST "/list_groups" answers it: the Directory API's group
// resource with snake_case member names. It documents the answer schema; the
// items themselves are passed on as Google sends them.

#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}

namespace vesk::google_admin::response {

// Google Admin SDK Group Response.
struct Group {
  std::string id;
  std::string email;
  std::string name;
  std::string description;
  bool admin_created = false;
  std::string direct_members_count;
  std::string kind;
  std::string etag;
  std::vector<std::string> aliases;
  std::vector<std::string> non_editable_aliases;

  static const record::RecordType& record_type();
};

}  // namespace vesk::google_admin::response
