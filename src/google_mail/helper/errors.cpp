#include "google_mail/helper/errors.hpp"

namespace vesk::google_mail::helper {

int status_of(const std::exception& error) noexcept {
  const auto* vesk = dynamic_cast<const host::VeskException*>(&error);
  return vesk != nullptr ? vesk->status_code() : 500;
}

}  // namespace vesk::google_mail::helper
