#include "google_drive/tasks/folder_walk.hpp"

#include "host/runtime/fan_out.hpp"

#include <unordered_set>
#include <utility>

namespace vesk::google_drive::tasks {

void walk_folder_tree(host::runtime::Executor& executor, const std::string& root, int max_depth,
                      const VisitFolder& visit) {
  std::unordered_set<std::string> seen{root};
  std::vector<std::string> level{root};
  for (int depth = 0; !level.empty(); ++depth) {
    std::vector<std::string> next;
    for (auto& children : host::runtime::fan_out(executor, level, visit)) {
      for (auto& child : children) {
        if (!seen.insert(child).second) continue;
        if (depth + 1 > max_depth) {
          throw FolderTreeTooDeep("The folder tree is more than " + std::to_string(max_depth) + " levels deep");
        }
        next.push_back(std::move(child));
      }
    }
    level = std::move(next);
  }
}

}  // namespace vesk::google_drive::tasks
