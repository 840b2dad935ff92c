#include "github/tasks/tasks.hpp"

#include "github/tasks/get_all_pr_commits_task.hpp"
#include "github/tasks/get_list_project_items_task.hpp"
#include "github/tasks/search_issues_task.hpp"
#include "github/tasks/search_pull_requests_task.hpp"
#include "host/queue/task_registry.hpp"

namespace vesk::github {

void register_github_tasks(host::queue::TaskRegistry& registry, const GithubTaskDeps& deps) {
  register_search_tasks(registry, search_issues_task::search_kind(), deps);
  register_search_tasks(registry, search_pull_requests_task::search_kind(), deps);
  get_all_pr_commits_task::register_tasks(registry, deps);
  get_list_project_items_task::register_tasks(registry, deps);
}

}  // namespace vesk::github
