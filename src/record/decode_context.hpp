#pragma once
// State carried while a typed record is filled from validated values.

#include "record/input_file.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vesk::record {

// Files live beside the JSON values (JSON cannot hold them); a typed record takes the
// files of each top-level field in the order validation met them.
using FileFields = std::vector<std::pair<std::string, std::vector<InputFile>>>;

struct DecodeContext {
  const FileFields* files = nullptr;
  const std::vector<InputFile>* current = nullptr;
  std::size_t next = 0;

  void enter_field(const std::string& name) {
    current = nullptr;
    next = 0;
    if (files == nullptr) return;
    for (const auto& [field, list] : *files) {
      if (field == name) current = &list;
    }
  }

  [[nodiscard]] InputFile next_file() {
    if (current == nullptr || next >= current->size()) {
      throw std::logic_error("a file field was validated without its uploaded file");
    }
    return (*current)[next++];
  }
};

}  // namespace vesk::record
