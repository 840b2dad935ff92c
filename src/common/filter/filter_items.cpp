#include "common/filter/filter_items.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::filter {
namespace {

using Filters = std::vector<const CustomFieldFilter*>;

struct RootGroup {
  std::vector<std::string> segments;
  Filters filters;
};

bool has_root_path(const CustomFieldFilter& filter) noexcept {
  const auto& path = filter.root_path();
  return path.has_value() && !path->empty();
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> segments;
  while (true) {
    const std::size_t dot = path.find('.');
    segments.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return segments;
    path.remove_prefix(dot + 1);
  }
}

std::vector<RootGroup> group_root_filters(std::span<const CustomFieldFilter> filters) {
  std::vector<std::pair<std::string, Filters>> groups;
  for (const CustomFieldFilter& filter : filters) {
    if (!has_root_path(filter)) continue;
    const std::string& path = *filter.root_path();
    auto it = groups.begin();
    while (it != groups.end() && it->first != path) ++it;
    if (it == groups.end()) {
      groups.emplace_back(path, Filters{});
      it = std::prev(groups.end());
    }
    it->second.push_back(&filter);
  }
  std::vector<RootGroup> out;
  out.reserve(groups.size());
  for (auto& [path, group_filters] : groups) out.push_back({split_path(path), std::move(group_filters)});
  return out;
}

bool passes_all(const json::Object& element, const Filters& filters) {
  for (const CustomFieldFilter* filter : filters) {
    if (!filter->apply(element)) return false;
  }
  return true;
}

// Keeps the object elements that pass every filter, in order; drops everything else.
void filter_array_elements(json::Array& array, const Filters& filters) {
  json::Array kept(array.storage());
  kept.reserve(array.size());
  for (json::Value& element : array) {
    const json::Object* object = element.if_object();
    if (object != nullptr && passes_all(*object, filters)) kept.push_back(std::move(element));
  }
  array = std::move(kept);
}

void apply_nested_array_filter(json::Object& item, std::span<const std::string> segments, const Filters& filters) {
  json::Object* current = &item;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (current == nullptr) return;
    json::Value* found = current->if_contains(segments[i]);
    if (found == nullptr || found->is_null()) return;
    if (json::Array* array = found->if_array()) {
      const bool last = i + 1 == segments.size();
      if (last) {
        filter_array_elements(*array, filters);
      } else {
        for (json::Value& element : *array) {
          if (json::Object* object = element.if_object()) {
            apply_nested_array_filter(*object, segments.subspan(i + 1), filters);
          }
        }
      }
      return;
    }
    current = found->if_object();
  }
}

void apply_root_groups(json::Object& item, const std::vector<RootGroup>& groups) {
  for (const RootGroup& group : groups) apply_nested_array_filter(item, group.segments, group.filters);
}

// Regular filters pass by pass: the first judges every item, each later one only the
// survivors, stopping once nothing is left. An item that is not an object stops the whole
// step and the array comes back as it was.
void apply_filters(json::Array& items, const Filters& filters) {
  if (filters.empty()) return;
  std::vector<std::size_t> survivors;
  survivors.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json::Object* object = items[i].if_object();
    if (object == nullptr) return;
    if (filters.front()->apply(*object)) survivors.push_back(i);
  }
  for (std::size_t f = 1; f < filters.size() && !survivors.empty(); ++f) {
    std::size_t kept = 0;
    for (const std::size_t index : survivors) {
      if (filters[f]->apply(items[index].get_object())) survivors[kept++] = index;
    }
    survivors.resize(kept);
  }
  if (survivors.size() == items.size()) return;
  json::Array result(items.storage());
  result.reserve(survivors.size());
  for (const std::size_t index : survivors) result.push_back(std::move(items[index]));
  items = std::move(result);
}

}  // namespace

json::Value filter_items_by_custom_fields(json::Value items, std::span<const CustomFieldFilter> filters) {
  if (filters.empty()) return items;
  if (!items.is_array() && !items.is_object()) return items;

  const std::vector<RootGroup> groups = group_root_filters(filters);
  Filters regular;
  for (const CustomFieldFilter& filter : filters) {
    if (!has_root_path(filter)) regular.push_back(&filter);
  }

  if (json::Object* single = items.if_object()) {
    apply_root_groups(*single, groups);
    return items;
  }
  json::Array& array = items.get_array();
  if (!groups.empty()) {
    for (json::Value& element : array) {
      if (json::Object* object = element.if_object()) apply_root_groups(*object, groups);
    }
  }
  apply_filters(array, regular);
  return items;
}

}  // namespace vesk::filter
