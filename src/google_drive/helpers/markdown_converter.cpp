#include "google_drive/helpers/markdown_converter.hpp"

#include "common/mimetypes.hpp"
#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "host/runtime/work_stopped.hpp"

#include <exception>

namespace vesk::google_drive::helpers {
namespace {

constexpr int kUnsupportedStatus = 400;
constexpr int kUnconvertibleStatus = 422;

}  // namespace

std::string convert_to_markdown(std::string_view file_content) { return document::to_markdown(file_content); }

std::string MarkdownConverter::convert_with(std::string_view file_content, std::string_view word) const {
  try {
    return convert_to_markdown(file_content);
  } catch (const host::runtime::WorkStopped&) {
    throw;  // no fault of the file: every conversion permit taken, or the caller gone or out of time
  } catch (const document::ConversionUnavailable&) {
    throw;  // no fault of the file either: the server's converter cannot run
  } catch (const std::exception& error) {
    std::throw_with_nested(InvalidValueError(
        "Failed to convert " + std::string(word) + " to markdown: " + error.what(), kUnconvertibleStatus));
  }
}

PdfConverter::PdfConverter() : MarkdownConverter(common::MimeTypes::PDF.str()) {}
std::string PdfConverter::convert(std::string_view file_content) const { return convert_with(file_content, "PDF"); }

DocxConverter::DocxConverter() : MarkdownConverter(common::MimeTypes::DOCX.str()) {}
std::string DocxConverter::convert(std::string_view file_content) const { return convert_with(file_content, "DOCX"); }

PptConverter::PptConverter() : MarkdownConverter(common::MimeTypes::PPTX.str()) {}
std::string PptConverter::convert(std::string_view file_content) const { return convert_with(file_content, "PPT"); }

MarkdownConverterService::MarkdownConverterService() {
  register_converter(std::make_unique<PdfConverter>());
  register_converter(std::make_unique<DocxConverter>());
  register_converter(std::make_unique<PptConverter>());
}

void MarkdownConverterService::register_converter(std::unique_ptr<MarkdownConverter> converter) {
  const std::string type = converter->mime_type();
  for (auto& [registered, existing] : converters_) {
    if (registered == type) {
      existing = std::move(converter);
      return;
    }
  }
  converters_.emplace_back(type, std::move(converter));
}

const MarkdownConverter& MarkdownConverterService::get_converter(std::string_view mime_type) const {
  for (const auto& [registered, converter] : converters_) {
    if (registered == mime_type) return *converter;
  }
  throw InvalidValueError("No converter registered for MIME type: " + std::string(mime_type), kUnsupportedStatus);
}

std::vector<std::string> MarkdownConverterService::get_supported_mime_types() const {
  std::vector<std::string> types;
  types.reserve(converters_.size());
  for (const auto& [type, converter] : converters_) types.push_back(type);
  return types;
}

}  // namespace vesk::google_drive::helpers
