#pragma once
// Every queued task of the GitHub plugin, registered once per process: the
// server (which starts them, or runs them itself without a worker) and each
// worker build the same registry.

#include "github/tasks/search_support.hpp"

namespace vesk::host::queue {
class TaskRegistry;
}

namespace vesk::github {

// Throws std::invalid_argument when a task name is already taken.
void register_github_tasks(host::queue::TaskRegistry& registry, const GithubTaskDeps& deps);

}  // namespace vesk::github
