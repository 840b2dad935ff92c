#pragma once
// Converters from a Drive file's bytes to Markdown, one per MIME type, and the
// registry that finds the converter of a type. Every converter hands the bytes
// to the same document reader, which tells the format from the bytes; they
// differ only in the type they declare and the word in their failure message.

#include "host/errors.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::google_drive::helpers {

// A value that cannot be used: an unregistered MIME type (400), content that
// cannot be converted (422). A conversion failure keeps the reader's error as
// its nested cause.
class InvalidValueError : public host::VeskException {
 public:
  InvalidValueError(std::string message, int status_code) : VeskException(std::move(message), status_code) {}
};

// The Markdown of a PDF, DOCX or PPTX file's raw bytes, the format told from
// the bytes alone, within the document reader's time and size limits.
[[nodiscard]] std::string convert_to_markdown(std::string_view file_content);

class MarkdownConverter {
 public:
  virtual ~MarkdownConverter() = default;
  MarkdownConverter(const MarkdownConverter&) = delete;
  MarkdownConverter& operator=(const MarkdownConverter&) = delete;

  // The MIME type this converter is registered for, as plain text.
  [[nodiscard]] const std::string& mime_type() const noexcept { return mime_type_; }
  // InvalidValueError (422) "Failed to convert <word> to markdown: <reason>";
  // host::runtime::WorkStopped as it is (every conversion permit taken, say).
  [[nodiscard]] virtual std::string convert(std::string_view file_content) const = 0;

 protected:
  // Every converter states its type where it is defined (an empty text is a type too).
  explicit MarkdownConverter(std::string mime_type) : mime_type_(std::move(mime_type)) {}
  // convert_to_markdown with any failure turned into this converter's error.
  [[nodiscard]] std::string convert_with(std::string_view file_content, std::string_view word) const;

 private:
  std::string mime_type_;
};

class PdfConverter final : public MarkdownConverter {
 public:
  PdfConverter();
  [[nodiscard]] std::string convert(std::string_view file_content) const override;
};

class DocxConverter final : public MarkdownConverter {
 public:
  DocxConverter();
  [[nodiscard]] std::string convert(std::string_view file_content) const override;
};

// Declared for PPTX; the legacy PowerPoint type has no converter although
// the failure message says "PPT".
class PptConverter final : public MarkdownConverter {
 public:
  PptConverter();
  [[nodiscard]] std::string convert(std::string_view file_content) const override;
};

// Built complete (PDF, DOCX, PPTX, in that order) and not changed afterwards;
// one per request.
class MarkdownConverterService {
 public:
  MarkdownConverterService();
  virtual ~MarkdownConverterService() = default;

  // The converter registered for exactly this text (case, blanks and
  // parameters count). InvalidValueError (400) "No converter registered for
  // MIME type: <text>" when there is none.
  [[nodiscard]] const MarkdownConverter& get_converter(std::string_view mime_type) const;
  // The registered types in registration order; a copy.
  [[nodiscard]] std::vector<std::string> get_supported_mime_types() const;

 protected:
  // A type registered again keeps its first place and takes the new converter.
  void register_converter(std::unique_ptr<MarkdownConverter> converter);

 private:
  std::vector<std::pair<std::string, std::unique_ptr<MarkdownConverter>>> converters_;
};

}  // namespace vesk::google_drive::helpers
