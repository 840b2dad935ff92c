#pragma once
// A walk over a Drive folder tree that lists several folders at once. Folders
// may have several parents and a tree may even loop, so every folder is
// visited once however often it turns up.

#include "host/errors.hpp"

#include <functional>
#include <string>
#include <vector>

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::google_drive::tasks {

// A walk went deeper than its bound (422: the tree cannot be counted).
class FolderTreeTooDeep : public host::VeskException {
 public:
  explicit FolderTreeTooDeep(std::string message) : host::VeskException(std::move(message), 422) {}
};

// Lists one folder; answers the ids of the subfolders to descend into.
using VisitFolder = std::function<std::vector<std::string>(const std::string& folder_id)>;

// Calls `visit` once for `root` and once for every folder id a visit answers,
// level by level, the folders of a level side by side through the shared
// fan-out (host::runtime::fan_out, and its bounds). An id seen before is not
// visited again. A folder more than `max_depth` levels below `root` stops the
// walk with FolderTreeTooDeep. The first error of a visit stops the walk: no
// new visit starts, those under way finish, and the error is rethrown.
void walk_folder_tree(host::runtime::Executor& executor, const std::string& root, int max_depth,
                      const VisitFolder& visit);

}  // namespace vesk::google_drive::tasks
