#include "google_mail/mime/mime_types.hpp"

#include "utils/mime_table.hpp"

namespace vesk::google_mail::mime {

std::string guess_attachment_type(std::string_view filename) {
  const auto slash = filename.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == base.size()) return std::string(kDefaultAttachmentType);
  return utils::mime_type_for_extension(base.substr(dot + 1)).value_or(std::string(kDefaultAttachmentType));
}

}  // namespace vesk::google_mail::mime
