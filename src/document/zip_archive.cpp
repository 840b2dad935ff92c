#include "document/zip_archive.hpp"

#include "document/errors.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <zip.h>

namespace vesk::document {
namespace {

std::string error_text(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// An archive open on a buffer source; discarded (never written) when it goes.
struct OpenArchive {
  zip_t* archive = nullptr;
  ~OpenArchive() {
    if (archive != nullptr) zip_discard(archive);
  }
};

// A source kept alive past zip_close, so the written archive can be read back.
struct KeptSource {
  zip_source_t* source = nullptr;
  ~KeptSource() {
    if (source != nullptr) zip_source_free(source);
  }
};

zip_t* open_archive(zip_source_t* source, int flags, zip_error_t& error) {
  zip_t* archive = zip_open_from_source(source, flags, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    throw DocumentError("Not a valid zip archive: " + error_text(error));
  }
  return archive;
}

// Read-only: libzip reads the caller's bytes in place and never frees them.
zip_t* open_for_reading(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) throw DocumentError("Could not read the archive: " + error_text(error));
  // Consistency checks refuse archives whose directory and entries disagree,
  // which overlapping-entry bombs rely on.
  return open_archive(source, ZIP_RDONLY | ZIP_CHECKCONS, error);
}

// For writing, the source must own its buffer: when the written archive
// replaces it, libzip releases the old one with free(), which memory of ours
// must never reach.
zip_t* open_for_writing(const std::string& bytes, zip_source_t*& kept) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty archive needs no buffer (libzip would not release one of length 0).
  void* owned = nullptr;
  if (!bytes.empty()) {
    owned = std::malloc(bytes.size());
    if (owned == nullptr) throw DocumentError("Out of memory writing the archive");
    std::memcpy(owned, bytes.data(), bytes.size());
  }
  zip_source_t* source = zip_source_buffer_create(owned, bytes.size(), 1, &error);
  if (source == nullptr) {
    std::free(owned);
    throw DocumentError("Could not write the archive: " + error_text(error));
  }
  zip_source_keep(source);
  zip_t* archive = nullptr;
  try {
    archive = open_archive(source, 0, error);
  } catch (...) {
    zip_source_free(source);  // the reference kept above
    throw;
  }
  kept = source;
  return archive;
}

}  // namespace

struct ZipArchive::Impl {
  std::string bytes;
  ArchiveLimits limits;
  OpenArchive open;
  std::size_t total_read = 0;
  std::map<std::string, std::string, std::less<>> written;
  std::vector<std::string> added;  // written names the archive did not hold, in order

  [[nodiscard]] zip_int64_t locate(std::string_view name) const {
    return zip_name_locate(open.archive, std::string(name).c_str(), 0);
  }
};

ZipArchive::ZipArchive(std::string bytes, ArchiveLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->bytes = std::move(bytes);
  impl_->limits = limits;
  impl_->open.archive = open_for_reading(impl_->bytes);
  const zip_int64_t count = zip_get_num_entries(impl_->open.archive, 0);
  if (count < 0 || static_cast<std::size_t>(count) > limits.max_entries) {
    throw DocumentLimitError("The archive holds more than " + std::to_string(limits.max_entries) + " entries");
  }
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

std::vector<std::string> ZipArchive::entry_names() const {
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(impl_->open.archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    if (const char* name = zip_get_name(impl_->open.archive, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  }
  names.insert(names.end(), impl_->added.begin(), impl_->added.end());
  return names;
}

bool ZipArchive::contains(std::string_view name) const {
  return impl_->written.contains(name) || impl_->locate(name) >= 0;
}

std::string ZipArchive::read(std::string_view name) {
  auto content = read_if_present(name);
  if (!content) throw DocumentError("The archive has no entry " + std::string(name));
  return std::move(*content);
}

std::optional<std::string> ZipArchive::read_if_present(std::string_view name) {
  std::string content;
  if (!read_if_present(name, content)) return std::nullopt;
  return content;
}

bool ZipArchive::read_if_present(std::string_view name, std::string& content) {
  if (const auto found = impl_->written.find(name); found != impl_->written.end()) {
    content = found->second;
    return true;
  }
  const zip_int64_t index = impl_->locate(name);
  if (index < 0) return false;
  const auto& limits = impl_->limits;
  const std::string too_large = "The archive entry " + std::string(name) + " is larger than allowed";
  zip_stat_t stat;
  zip_stat_init(&stat);
  const bool sized = zip_stat_index(impl_->open.archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 &&
                     (stat.valid & ZIP_STAT_SIZE) != 0;
  if (sized && stat.size > limits.max_entry_bytes) throw DocumentError(too_large);
  zip_file_t* file = zip_fopen_index(impl_->open.archive, static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    throw DocumentError("Could not open the archive entry " + std::string(name) + ": " +
                        zip_strerror(impl_->open.archive));
  }
  // The sizes in the directory may lie: what is unpacked is counted as it comes.
  content.clear();
  // An honest size is held once, not grown into twice over; a false one
  // still stops at the limits below.
  if (sized) content.reserve(static_cast<std::size_t>(stat.size));
  std::array<char, 64 * 1024> buffer{};
  zip_int64_t got = 0;
  while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0) {
    content.append(buffer.data(), static_cast<std::size_t>(got));
    if (content.size() > limits.max_entry_bytes || impl_->total_read + content.size() > limits.max_total_bytes) {
      zip_fclose(file);
      throw DocumentError(content.size() > limits.max_entry_bytes
                              ? too_large
                              : "The archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes");
    }
  }
  std::string failure = got < 0 ? zip_file_strerror(file) : "";
  zip_fclose(file);
  if (got < 0) throw DocumentError("The archive entry " + std::string(name) + " is damaged: " + failure);
  impl_->total_read += content.size();
  return true;
}

void ZipArchive::write(std::string_view name, std::string content) {
  if (name.empty()) throw DocumentError("An archive entry needs a name");
  if (!impl_->written.contains(name) && impl_->locate(name) < 0) impl_->added.emplace_back(name);
  impl_->written.insert_or_assign(std::string(name), std::move(content));
}

std::string ZipArchive::save() const {
  if (impl_->written.empty()) return impl_->bytes;
  KeptSource kept;
  OpenArchive target;
  target.archive = open_for_writing(impl_->bytes, kept.source);
  for (const auto& [name, content] : impl_->written) {
    zip_source_t* data = zip_source_buffer(target.archive, content.data(), content.size(), 0);
    if (data == nullptr) throw DocumentError("Could not write the archive entry " + name);
    const zip_int64_t index = zip_name_locate(target.archive, name.c_str(), 0);
    const bool ok = index >= 0 ? zip_file_replace(target.archive, static_cast<zip_uint64_t>(index), data, 0) == 0
                               : zip_file_add(target.archive, name.c_str(), data, ZIP_FL_ENC_UTF_8) >= 0;
    if (!ok) {
      zip_source_free(data);
      throw DocumentError("Could not write the archive entry " + name + ": " + zip_strerror(target.archive));
    }
  }
  if (zip_close(target.archive) != 0) {
    throw DocumentError(std::string("Could not write the archive: ") + zip_strerror(target.archive));
  }
  target.archive = nullptr;
  if (zip_source_open(kept.source) != 0) throw DocumentError("Could not read back the written archive");
  std::string result;
  std::array<char, 64 * 1024> buffer{};
  zip_int64_t got = 0;
  while ((got = zip_source_read(kept.source, buffer.data(), buffer.size())) > 0) {
    result.append(buffer.data(), static_cast<std::size_t>(got));
  }
  zip_source_close(kept.source);
  if (got < 0) throw DocumentError("Could not read back the written archive");
  return result;
}

}  // namespace vesk::document
