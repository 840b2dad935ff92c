#include "handler/constant_data.hpp"

#include "json/json.hpp"

namespace vesk::handler {

std::shared_ptr<const std::string> ConstantData::envelope(bool snake_case) const {
  auto& slot = written_[snake_case ? 1 : 0];
  std::shared_ptr<const std::string> kept = slot.load(std::memory_order_acquire);
  if (kept) return kept;
  auto text = std::make_shared<std::string>("{\"data\":");
  if (snake_case) {
    json::append_dump_snake_case(*text, data_);
  } else {
    json::append_dump(*text, data_);
  }
  *text += ",\"meta\":null}";
  std::shared_ptr<const std::string> made = std::move(text);
  if (slot.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) return made;
  return kept;  // another call's, kept first
}

}  // namespace vesk::handler
