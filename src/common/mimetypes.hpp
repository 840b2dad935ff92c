#pragma once
// The one table of MIME types the plugins share, so a file's kind is named the
// same way everywhere (Drive converters and categories, Docs searches, sandbox
// output labels).

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vesk::common {

// One member of the table. It stands for its MIME text: it converts to it,
// compares equal to it, and hashes and orders like it, so maps keyed by texts
// and maps keyed by members are interchangeable. Two names with the same text
// are one member, named by the first of them.
class MimeType {
 public:
  constexpr MimeType(std::string_view name, std::string_view value) : name_(name), value_(value) {}

  // The member's first name ("DB" for the generic binary type).
  [[nodiscard]] constexpr std::string_view name() const noexcept { return name_; }
  // The MIME text.
  [[nodiscard]] constexpr std::string_view value() const noexcept { return value_; }
  constexpr operator std::string_view() const noexcept { return value_; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] std::string str() const { return std::string(value_); }

  friend constexpr bool operator==(const MimeType& a, const MimeType& b) noexcept { return a.value_ == b.value_; }
  friend constexpr bool operator==(const MimeType& a, std::string_view b) noexcept { return a.value_ == b; }
  friend constexpr auto operator<=>(const MimeType& a, const MimeType& b) noexcept { return a.value_ <=> b.value_; }
  friend constexpr auto operator<=>(const MimeType& a, std::string_view b) noexcept { return a.value_ <=> b; }
  friend std::ostream& operator<<(std::ostream& out, const MimeType& type) { return out << type.value_; }

 private:
  std::string_view name_;
  std::string_view value_;
};

struct MimeTypes {
  static constexpr MimeType GOOGLE_DOCS{"GOOGLE_DOCS", "application/vnd.google-apps.document"};
  static constexpr MimeType GOOGLE_SPREADSHEET{"GOOGLE_SPREADSHEET", "application/vnd.google-apps.spreadsheet"};
  static constexpr MimeType GOOGLE_SLIDE{"GOOGLE_SLIDE", "application/vnd.google-apps.presentation"};
  static constexpr MimeType GOOGLE_FORM{"GOOGLE_FORM", "application/vnd.google-apps.form"};
  static constexpr MimeType GOOGLE_DRAWING{"GOOGLE_DRAWING", "application/vnd.google-apps.drawing"};
  static constexpr MimeType GOOGLE_FOLDER{"GOOGLE_FOLDER", "application/vnd.google-apps.folder"};
  static constexpr MimeType GOOGLE_SCRIPT{"GOOGLE_SCRIPT", "application/vnd.google-apps.script"};
  static constexpr MimeType GOOGLE_SHORTCUT{"GOOGLE_SHORTCUT", "application/vnd.google-apps.shortcut"};
  static constexpr MimeType GOOGLE_SITE{"GOOGLE_SITE", "application/vnd.google-apps.site"};
  static constexpr MimeType GOOGLE_JAM{"GOOGLE_JAM", "application/vnd.google-apps.jam"};
  static constexpr MimeType GOOGLE_MAP{"GOOGLE_MAP", "application/vnd.google-apps.map"};
  static constexpr MimeType DOC{"DOC", "application/msword"};
  static constexpr MimeType DOCX{"DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"};
  static constexpr MimeType XLS{"XLS", "application/vnd.ms-excel"};
  static constexpr MimeType XLSX{"XLSX", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"};
  static constexpr MimeType PPT{"PPT", "application/vnd.ms-powerpoint"};
  static constexpr MimeType PPTX{"PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"};
  static constexpr MimeType DOTX{"DOTX", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"};
  static constexpr MimeType XLTX{"XLTX", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"};
  static constexpr MimeType ODT{"ODT", "application/vnd.oasis.opendocument.text"};
  static constexpr MimeType ODS{"ODS", "application/vnd.oasis.opendocument.spreadsheet"};
  static constexpr MimeType ODP{"ODP", "application/vnd.oasis.opendocument.presentation"};
  static constexpr MimeType PDF{"PDF", "application/pdf"};
  static constexpr MimeType HTML{"HTML", "text/html"};
  static constexpr MimeType TXT{"TXT", "text/plain"};
  static constexpr MimeType RTF{"RTF", "application/rtf"};
  static constexpr MimeType CSV{"CSV", "text/csv"};
  static constexpr MimeType ZIP{"ZIP", "application/zip"};
  static constexpr MimeType RAR{"RAR", "application/vnd.rar"};
  static constexpr MimeType SEVENZ{"SEVENZ", "application/x-7z-compressed"};
  static constexpr MimeType JSON{"JSON", "application/json"};
  static constexpr MimeType XML{"XML", "application/xml"};
  static constexpr MimeType YAML{"YAML", "application/yaml"};
  static constexpr MimeType SQL{"SQL", "application/sql"};
  static constexpr MimeType SQLITE{"SQLITE", "application/x-sqlite3"};
  static constexpr MimeType DB{"DB", "application/octet-stream"};
  static constexpr MimeType MARKDOWN{"MARKDOWN", "text/markdown"};
  static constexpr MimeType MD = MARKDOWN;
  static constexpr MimeType PNG{"PNG", "image/png"};
  static constexpr MimeType JPEG{"JPEG", "image/jpeg"};
  static constexpr MimeType JPG = JPEG;
  static constexpr MimeType GIF{"GIF", "image/gif"};
  static constexpr MimeType BMP{"BMP", "image/bmp"};
  static constexpr MimeType SVG{"SVG", "image/svg+xml"};
  static constexpr MimeType AI{"AI", "application/postscript"};
  static constexpr MimeType PSD{"PSD", "image/vnd.adobe.photoshop"};
  static constexpr MimeType SKETCH{"SKETCH", "application/sketch"};
  static constexpr MimeType MP4{"MP4", "video/mp4"};
  static constexpr MimeType MOV{"MOV", "video/quicktime"};
  static constexpr MimeType AVI{"AVI", "video/x-msvideo"};
  static constexpr MimeType MP3{"MP3", "audio/mpeg"};
  static constexpr MimeType WAV{"WAV", "audio/wav"};
  static constexpr MimeType JS{"JS", "text/javascript"};
  static constexpr MimeType TS{"TS", "application/typescript"};
  static constexpr MimeType PY{"PY", "text/x-python"};
  static constexpr MimeType JAVA{"JAVA", "text/x-java"};
  static constexpr MimeType RUBY{"RUBY", "text/ruby"};
  static constexpr MimeType RB = RUBY;
  static constexpr MimeType CPP{"CPP", "text/x-c++src"};
  static constexpr MimeType IPYNB{"IPYNB", "application/x-ipynb+json"};
  static constexpr MimeType OCTET_STREAM = DB;

  static constexpr std::size_t kMemberCount = 57;

  // Every member once, in declaration order; aliases are not repeated.
  [[nodiscard]] static const std::array<MimeType, kMemberCount>& members() noexcept;
  // The member whose text is exactly `value` (case and blanks count).
  [[nodiscard]] static std::optional<MimeType> find(std::string_view value) noexcept;
  // As find; throws std::invalid_argument for a text the table does not hold.
  [[nodiscard]] static MimeType from_value(std::string_view value);
};

}  // namespace vesk::common

template <>
struct std::hash<vesk::common::MimeType> {
  std::size_t operator()(const vesk::common::MimeType& type) const noexcept {
    return std::hash<std::string_view>{}(type.value());
  }
};
