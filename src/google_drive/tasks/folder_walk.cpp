#include "google_drive/tasks/folder_walk.hpp"

#include "host/queue/executor.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <unordered_set>
#include <utility>

namespace vesk::google_drive::tasks {
namespace {

struct Walk {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, int>> pending;  // folder id, depth below the root
  std::unordered_set<std::string> seen;
  std::size_t visiting = 0;
  std::exception_ptr error;
};

// One lane takes folders until none is left and no other lane can add more.
// A lane waits only while another lane is inside a visit, which always ends,
// so lanes run on a single thread too.
void run_lane(Walk& walk, int max_depth, const VisitFolder& visit) {
  for (;;) {
    std::pair<std::string, int> folder;
    {
      std::unique_lock lock(walk.mutex);
      walk.changed.wait(lock, [&] { return walk.error || !walk.pending.empty() || walk.visiting == 0; });
      if (walk.error || walk.pending.empty()) return;
      folder = std::move(walk.pending.front());
      walk.pending.pop_front();
      ++walk.visiting;
    }
    std::vector<std::string> children;
    std::exception_ptr failure;
    try {
      children = visit(folder.first);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(walk.mutex);
      --walk.visiting;
      if (failure) {
        if (!walk.error) walk.error = failure;
      } else {
        for (auto& child : children) {
          if (!walk.seen.insert(child).second) continue;
          if (folder.second + 1 > max_depth) {
            if (!walk.error) {
              walk.error = std::make_exception_ptr(FolderTreeTooDeep(
                  "The folder tree is more than " + std::to_string(max_depth) + " levels deep"));
            }
            break;
          }
          walk.pending.emplace_back(std::move(child), folder.second + 1);
        }
      }
    }
    walk.changed.notify_all();
  }
}

}  // namespace

void walk_folder_tree(host::queue::Executor& executor, const std::string& root, std::size_t concurrency,
                      int max_depth, const VisitFolder& visit) {
  Walk walk;
  walk.seen.insert(root);
  walk.pending.emplace_back(root, 0);
  std::vector<std::size_t> lanes(std::max<std::size_t>(concurrency, 1));
  std::iota(lanes.begin(), lanes.end(), 0);
  (void)executor.map_ordered(lanes, [&](std::size_t) {
    run_lane(walk, max_depth, visit);
    return 0;
  });
  if (walk.error) std::rethrow_exception(walk.error);
}

}  // namespace vesk::google_drive::tasks
