#pragma once
// The file kinds the Docs plugin reads as documents.

#include "common/mimetypes.hpp"

#include <array>

namespace vesk::google_docs {

inline constexpr std::array<common::MimeType, 2> GOOGLE_DOCS_SUPPORTED_MIME_TYPES{common::MimeTypes::GOOGLE_DOCS,
                                                                                 common::MimeTypes::DOCX};

}  // namespace vesk::google_docs
