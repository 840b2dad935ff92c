// What each filter kind decides for one answer item. The rules live in CompiledFilter;
// judging a single item compiles the filter for that one call, while answers compile
// each filter once (filter_items.cpp).

#include "filter/compiled_filter.hpp"
#include "filter/filters.hpp"

namespace vesk::filter {

bool DateRangeFilter::apply(const json::Object& item) const { return CompiledFilter(*this).apply(item); }

bool StringFilter::apply(const json::Object& item) const { return CompiledFilter(*this).apply(item); }

bool StringListFilter::apply(const json::Object& item) const { return CompiledFilter(*this).apply(item); }

bool NumberFilter::apply(const json::Object& item) const { return CompiledFilter(*this).apply(item); }

bool NumberListFilter::apply(const json::Object& item) const { return CompiledFilter(*this).apply(item); }

bool NumberRangeFilter::apply(const json::Object& item) const { return CompiledFilter(*this).apply(item); }

FilterType CustomFieldFilter::type() const noexcept {
  return std::visit([](const auto& kind) { return std::decay_t<decltype(kind)>::kType; }, root_);
}

const BaseCustomFieldFilter& CustomFieldFilter::base() const noexcept {
  return std::visit([](const auto& kind) -> const BaseCustomFieldFilter& { return kind; }, root_);
}

const std::string& CustomFieldFilter::field_name() const noexcept { return base().field_name; }

const std::optional<std::string>& CustomFieldFilter::root_path() const noexcept { return base().root; }

bool CustomFieldFilter::apply(const json::Object& item) const {
  return std::visit([&item](const auto& kind) { return kind.apply(item); }, root_);
}

}  // namespace vesk::filter
