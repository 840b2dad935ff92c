#include "common/mimetypes.hpp"

#include <stdexcept>

namespace vesk::common {

const std::array<MimeType, MimeTypes::kMemberCount>& MimeTypes::members() noexcept {
  static constexpr std::array<MimeType, kMemberCount> kMembers = {
      GOOGLE_DOCS,
      GOOGLE_SPREADSHEET,
      GOOGLE_SLIDE,
      GOOGLE_FORM,
      GOOGLE_DRAWING,
      GOOGLE_FOLDER,
      GOOGLE_SCRIPT,
      GOOGLE_SHORTCUT,
      GOOGLE_SITE,
      GOOGLE_JAM,
      GOOGLE_MAP,
      DOC,
      DOCX,
      XLS,
      XLSX,
      PPT,
      PPTX,
      DOTX,
      XLTX,
      ODT,
      ODS,
      ODP,
      PDF,
      HTML,
      TXT,
      RTF,
      CSV,
      ZIP,
      RAR,
      SEVENZ,
      JSON,
      XML,
      YAML,
      SQL,
      SQLITE,
      DB,
      MARKDOWN,
      PNG,
      JPEG,
      GIF,
      BMP,
      SVG,
      AI,
      PSD,
      SKETCH,
      MP4,
      MOV,
      AVI,
      MP3,
      WAV,
      JS,
      TS,
      PY,
      JAVA,
      RUBY,
      CPP,
      IPYNB,
  };
  return kMembers;
}

std::optional<MimeType> MimeTypes::find(std::string_view value) noexcept {
  for (const MimeType& member : members()) {
    if (member.value() == value) return member;
  }
  return std::nullopt;
}

MimeType MimeTypes::from_value(std::string_view value) {
  if (auto member = find(value)) return *member;
  throw std::invalid_argument("'" + std::string(value) + "' is not a valid MimeTypes");
}

}  // namespace vesk::common
