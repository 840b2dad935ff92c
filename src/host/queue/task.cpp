#include "host/queue/task.hpp"

#include "host/errors.hpp"

namespace vesk::host::queue {

CacheService& TaskContext::cache() const {
  if (!cache_) throw VeskException("No cache service is set for task " + task_name_);
  return *cache_;
}

}  // namespace vesk::host::queue
