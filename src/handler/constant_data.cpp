#include "handler/constant_data.hpp"

#include "json/json.hpp"

namespace vesk::handler {

ConstantData::~ConstantData() {
  for (auto& slot : written_) delete slot.load();
}

std::shared_ptr<const std::string> ConstantData::envelope(const std::shared_ptr<const ConstantData>& self,
                                                          bool snake_case) {
  auto& slot = self->written_[snake_case ? 1 : 0];
  const std::string* kept = slot.load(std::memory_order_acquire);
  if (kept == nullptr) {
    auto text = std::make_unique<std::string>("{\"data\":");
    if (snake_case) {
      json::append_dump_snake_case(*text, self->data_);
    } else {
      json::append_dump(*text, self->data_);
    }
    *text += ",\"meta\":null}";
    if (slot.compare_exchange_strong(kept, text.get(), std::memory_order_acq_rel)) {
      kept = text.release();
    }  // else `kept` is another call's, kept first
  }
  // The text lives as long as the data: whoever keeps `self` keeps it.
  return std::shared_ptr<const std::string>(self, kept);
}

}  // namespace vesk::handler
