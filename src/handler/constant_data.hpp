#pragma once
// Data a route answers unchanged to every caller (a document built once from
// things that never change). The answer wrapper writes its envelope once and
// every later call sends those same bytes, never copying or writing the data
// again per request.

#include "json/json.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace vesk::handler {

class ConstantData {
 public:
  explicit ConstantData(json::Value data) : data_(std::move(data)) {}
  ConstantData(const ConstantData&) = delete;
  ConstantData& operator=(const ConstantData&) = delete;

  [[nodiscard]] const json::Value& data() const noexcept { return data_; }

  // The answer envelope {"data": …, "meta": null} as compact JSON text, its
  // data's keys as they are or snake-cased. Written by the first call that
  // asks; calls at the same moment each write it and the first kept serves
  // from then on, so no call ever waits for another's writing.
  [[nodiscard]] std::shared_ptr<const std::string> envelope(bool snake_case) const;

 private:
  json::Value data_;
  mutable std::atomic<std::shared_ptr<const std::string>> written_[2];
};

}  // namespace vesk::handler
