#include "web/shared_gzip.hpp"

#include "host/runtime/mutex.hpp"
#include "web/content_coding.hpp"

#include <array>
#include <cstddef>
#include <mutex>

namespace vesk::web {
namespace {

// The shared bodies of a server are a handful of constant documents: a few
// more entries than that, taken in turn when all are in use.
constexpr std::size_t kKeptForms = 32;

struct KeptForm {
  std::weak_ptr<const std::string> body;  // expired once no answer holds it any more
  std::shared_ptr<const std::string> gzipped;
  bool pays = false;
};

struct KeptForms {
  host::runtime::ThreadMutex mutex;
  std::array<KeptForm, kKeptForms> forms VESK_GUARDED_BY(mutex);
  std::size_t next VESK_GUARDED_BY(mutex) = 0;
};

KeptForms& kept_forms() {
  static KeptForms kept;
  return kept;
}

// Whether `form` was made of `body` (the same bytes, still alive).
bool made_of(const KeptForm& form, const std::shared_ptr<const std::string>& body) {
  return !form.body.owner_before(body) && !body.owner_before(form.body) && form.body.lock() == body;
}

}  // namespace

std::shared_ptr<const std::string> shared_gzip_of(const std::shared_ptr<const std::string>& body) {
  KeptForms& kept = kept_forms();
  {
    const std::lock_guard lock(kept.mutex);
    for (const KeptForm& form : kept.forms) {
      if (made_of(form, body)) return form.pays ? form.gzipped : nullptr;
    }
  }
  // Compressed outside the lock: two first requests may both compress it, and
  // both keep the same bytes.
  std::string packed = gzip_compress(*body);
  const bool pays = !packed.empty() && packed.size() < body->size();
  auto gzipped = pays ? std::make_shared<const std::string>(std::move(packed)) : nullptr;
  const std::lock_guard lock(kept.mutex);
  KeptForm* entry = nullptr;
  for (KeptForm& form : kept.forms) {
    if (form.body.expired()) {
      entry = &form;
      break;
    }
  }
  if (entry == nullptr) entry = &kept.forms[kept.next++ % kKeptForms];
  *entry = KeptForm{body, gzipped, pays};
  return gzipped;
}

}  // namespace vesk::web
