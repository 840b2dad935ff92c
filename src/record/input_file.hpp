#pragma once
// An uploaded file as request records hold it. Copies share one content stream and one
// read position, so handing a file on never copies or rewinds it.

#include "host/runtime/mutex.hpp"
#include "record/type.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::record {

// Readable bytes with a position, shared by every InputFile made over it.
class FileStream {
 public:
  explicit FileStream(std::string content = {}) : content_(std::move(content)) {}

  // Up to `count` bytes from the current position (all that remain by default).
  [[nodiscard]] std::string read(std::size_t count = static_cast<std::size_t>(-1));
  void seek(std::size_t position);
  [[nodiscard]] std::size_t tell() const;
  [[nodiscard]] std::size_t size() const noexcept { return content_.size(); }
  // The whole content, whatever the position.
  [[nodiscard]] const std::string& content() const noexcept { return content_; }

 private:
  const std::string content_;
  mutable host::runtime::ThreadMutex mutex_;
  std::size_t position_ VESK_GUARDED_BY(mutex_) = 0;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class InputFile {
 public:
  // An empty file without name, as a default member value.
  InputFile();
  InputFile(std::shared_ptr<FileStream> file, std::optional<std::string> filename = std::nullopt,
            std::optional<std::int64_t> size = std::nullopt, Headers headers = {});

  [[nodiscard]] FileStream& file() const noexcept { return *file_; }
  [[nodiscard]] const std::shared_ptr<FileStream>& stream() const noexcept { return file_; }
  [[nodiscard]] const std::optional<std::string>& filename() const noexcept { return filename_; }
  [[nodiscard]] std::optional<std::int64_t> size() const noexcept { return size_; }
  [[nodiscard]] const Headers& headers() const noexcept { return headers_; }
  // The "content-type" header, whatever the letter case of its name.
  [[nodiscard]] std::optional<std::string> content_type() const;

  // The descriptor of a field holding one file.
  [[nodiscard]] static Type type() { return Type::input_file(); }

 private:
  std::shared_ptr<FileStream> file_;
  std::optional<std::string> filename_;
  std::optional<std::int64_t> size_;
  Headers headers_;
};

// Files of a multipart form, by form field name, in the order they came.
using FileParts = std::vector<std::pair<std::string, InputFile>>;

}  // namespace vesk::record
