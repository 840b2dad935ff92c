#pragma once
// A zip archive held in memory (DOCX, PPTX and the like): entries read by
// name, entries replaced or added, the changed archive written back as bytes.
// Limits on the entry count and the unpacked sizes keep a small hostile
// archive (a zip bomb) from taking the memory of the server.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::document {

struct ArchiveLimits {
  std::size_t max_entries = 10'000;
  std::size_t max_entry_bytes = 64UL << 20;   // one unpacked entry
  std::size_t max_total_bytes = 256UL << 20;  // all entries read from one archive together
};

class ZipArchive {
 public:
  // DocumentError when the bytes are no zip archive or hold too many entries.
  explicit ZipArchive(std::string bytes, ArchiveLimits limits = {});
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

  // Entry names in the archive's order (written entries that are new last).
  [[nodiscard]] std::vector<std::string> entry_names() const;
  // Names compare exactly, case included, as the formats inside require.
  [[nodiscard]] bool contains(std::string_view name) const;
  // The unpacked entry: the written content where one was written.
  // DocumentError when it is missing, damaged, encrypted or over a limit.
  [[nodiscard]] std::string read(std::string_view name);
  // Like read, but none for a missing entry.
  [[nodiscard]] std::optional<std::string> read_if_present(std::string_view name);
  // Like read_if_present, into `content`, whose room is kept: a reader of many
  // large entries in turn allocates once for all of them, where a block of
  // megabytes freed and taken again goes back to the system between and has
  // every page faulted in anew. False for a missing entry, `content` then as
  // it was; after an error its content is unspecified.
  [[nodiscard]] bool read_if_present(std::string_view name, std::string& content);
  // Replaces the entry (or adds it); the archive's bytes change on save().
  void write(std::string_view name, std::string content);
  // The archive with every written entry, other entries copied unchanged.
  [[nodiscard]] std::string save() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::document
