#include "google_drive/tasks/folder_walk.hpp"

#include "host/queue/executor.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace vesk::google_drive::tasks {
namespace {

// The state of one walk, shared with the helpers it hands to the executor.
// Helpers take folders while there are some and leave when there are none,
// so an idle walk holds no executor thread; a helper that starts only after
// the walk is over finds it finished and touches nothing else.
struct Walk {
  Walk(host::queue::Executor& executor, std::size_t concurrency, int max_depth, VisitFolder visit)
      : executor(executor), helper_limit(concurrency > 0 ? concurrency - 1 : 0), max_depth(max_depth),
        visit(std::move(visit)) {}

  host::queue::Executor& executor;
  const std::size_t helper_limit;  // the caller's thread is the first lane
  const int max_depth;
  const VisitFolder visit;

  std::mutex mutex;
  // The caller waits on it as a fiber: a waiting walk leaves its carrier to
  // the helpers it waits for.
  host::queue::Condition changed;
  std::deque<std::pair<std::string, int>> pending;  // folder id, depth below the root
  std::unordered_set<std::string> seen;
  std::size_t visiting = 0;
  std::size_t helpers = 0;  // handed to the executor and not yet left
  std::exception_ptr error;
  bool over = false;
};

void help(const std::shared_ptr<Walk>& walk, std::unique_lock<std::mutex>& lock);

// Hands helpers to the executor while there is waiting work for them; a
// full executor queue leaves the work to the lanes already there.
void add_helpers(const std::shared_ptr<Walk>& walk) {
  while (walk->helpers < walk->helper_limit && walk->helpers < walk->pending.size()) {
    const bool queued = walk->executor.try_submit([walk] {
      std::unique_lock lock(walk->mutex);
      help(walk, lock);
      --walk->helpers;
      walk->changed.notify_all();
    });
    if (!queued) return;
    ++walk->helpers;
  }
}

// Visits one waiting folder with the lock released; answers with it held.
void visit_next(const std::shared_ptr<Walk>& walk, std::unique_lock<std::mutex>& lock) {
  auto folder = std::move(walk->pending.front());
  walk->pending.pop_front();
  ++walk->visiting;
  lock.unlock();
  std::vector<std::string> children;
  std::exception_ptr failure;
  try {
    children = walk->visit(folder.first);
  } catch (...) {
    failure = std::current_exception();
  }
  lock.lock();
  --walk->visiting;
  if (failure) {
    if (!walk->error) walk->error = failure;
  } else {
    for (auto& child : children) {
      if (!walk->seen.insert(child).second) continue;
      if (folder.second + 1 > walk->max_depth) {
        if (!walk->error) {
          walk->error = std::make_exception_ptr(
              FolderTreeTooDeep("The folder tree is more than " + std::to_string(walk->max_depth) + " levels deep"));
        }
        break;
      }
      walk->pending.emplace_back(std::move(child), folder.second + 1);
    }
    if (!walk->error) add_helpers(walk);
  }
  walk->changed.notify_all();
}

void help(const std::shared_ptr<Walk>& walk, std::unique_lock<std::mutex>& lock) {
  while (!walk->over && !walk->error && !walk->pending.empty()) visit_next(walk, lock);
}

}  // namespace

void walk_folder_tree(host::queue::Executor& executor, const std::string& root, std::size_t concurrency,
                      int max_depth, const VisitFolder& visit) {
  auto walk = std::make_shared<Walk>(executor, concurrency, max_depth, visit);
  std::unique_lock lock(walk->mutex);
  walk->seen.insert(root);
  walk->pending.emplace_back(root, 0);
  // The caller works too and waits only while helpers are inside a visit,
  // which always ends: the walk finishes even when no helper ever starts.
  for (;;) {
    help(walk, lock);
    if (walk->visiting == 0 && (walk->error || walk->pending.empty())) break;
    walk->changed.wait(lock);
  }
  walk->over = true;
  if (walk->error) std::rethrow_exception(walk->error);
}

}  // namespace vesk::google_drive::tasks
