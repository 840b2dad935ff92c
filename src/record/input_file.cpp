#include "record/input_file.hpp"

#include <algorithm>

namespace vesk::record {

std::string FileStream::read(std::size_t count) {
  std::lock_guard lock(mutex_);
  const std::size_t available = content_.size() - position_;
  const std::size_t n = std::min(count, available);
  std::string out = content_.substr(position_, n);
  position_ += n;
  return out;
}

void FileStream::seek(std::size_t position) {
  std::lock_guard lock(mutex_);
  position_ = std::min(position, content_.size());
}

std::size_t FileStream::tell() const {
  std::lock_guard lock(mutex_);
  return position_;
}

InputFile::InputFile() : file_(std::make_shared<FileStream>()) {}

InputFile::InputFile(std::shared_ptr<FileStream> file, std::optional<std::string> filename,
                     std::optional<std::int64_t> size, Headers headers)
    : file_(file ? std::move(file) : std::make_shared<FileStream>()),
      filename_(std::move(filename)),
      size_(size),
      headers_(std::move(headers)) {}

std::optional<std::string> InputFile::content_type() const {
  for (const auto& [name, value] : headers_) {
    if (name.size() == 12 && std::equal(name.begin(), name.end(), "content-type", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace vesk::record
