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
  ~ConstantData();
  ConstantData(const ConstantData&) = delete;
  ConstantData& operator=(const ConstantData&) = delete;

  [[nodiscard]] const json::Value& data() const noexcept { return data_; }

  // The answer envelope {"data": …, "meta": null} as compact JSON text, its
  // data's keys as they are or snake-cased, held through `self` (the pointer
  // this data was handed out as): an answer holding the text holds what
  // `self` holds, and no count of its own. Written by the first call that
  // asks; calls at the same moment each write it and the first kept serves
  // from then on, so no call ever waits for another's writing.
  [[nodiscard]] static std::shared_ptr<const std::string> envelope(const std::shared_ptr<const ConstantData>& self,
                                                                   bool snake_case);

 private:
  json::Value data_;
  // Each written once, then never changed until the data goes; owned.
  mutable std::atomic<const std::string*> written_[2] = {nullptr, nullptr};
};

}  // namespace vesk::handler
