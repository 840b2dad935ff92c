#include "filter/filter_items.hpp"

#include "filter/compiled_filter.hpp"
#include "filter/item_prefetch.hpp"
#include "host/runtime/cpu_steps.hpp"
#include "host/runtime/requester_scope.hpp"

#include <boost/container/small_vector.hpp>

#include <bit>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::filter {
namespace {

using Filters = std::vector<CompiledFilter*>;

// Root filters sharing one array path. The path stays text, walked one segment at a
// time: it is the caller's, and splitting it up front would cost many times its size.
struct RootGroup {
  std::string_view path;
  Filters filters;
};

bool has_root_path(const CustomFieldFilter& filter) noexcept {
  const auto& path = filter.root_path();
  return path.has_value() && !path->empty();
}

std::vector<RootGroup> group_root_filters(std::span<const CustomFieldFilter> filters,
                                          std::vector<CompiledFilter>& compiled) {
  std::vector<RootGroup> groups;
  // A caller may send many filters: each path's group is looked up, not scanned for.
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (std::size_t f = 0; f < filters.size(); ++f) {
    if (!has_root_path(filters[f])) continue;
    const std::string_view path = *filters[f].root_path();
    const auto [at, added] = group_of.try_emplace(path, groups.size());
    if (added) groups.push_back({path, Filters{}});
    groups[at->second].filters.push_back(&compiled[f]);
  }
  return groups;
}

bool passes_all(const json::Object& element, const Filters& filters) {
  for (CompiledFilter* filter : filters) {
    if (!filter->apply(element)) return false;
  }
  return true;
}

// Answer items lie scattered in memory and every key a filter reads is a separate block,
// so judging items one by one waits on memory at every step. While judging one item,
// the ones a little further on are brought into the cache: first their member tables,
// then, once a table has arrived, its keys and the out-of-line parts of its values.
constexpr std::size_t kTableDistance = 32;
constexpr std::size_t kMemberDistance = 16;

void prefetch_table(const json::Value& value) noexcept {
  if (const json::Object* object = value.if_object()) {
    const char* table = reinterpret_cast<const char*>(object->begin());
    __builtin_prefetch(table - 64);
    __builtin_prefetch(table);
    __builtin_prefetch(table + 64);
    __builtin_prefetch(table + 128);
  }
}

void prefetch_members(const json::Value& value) noexcept {
  const json::Object* object = value.if_object();
  if (object == nullptr) return;
  for (const auto& member : *object) {
    __builtin_prefetch(member.key().data());
    const json::Value& inner = member.value();
    if (const json::String* text = inner.if_string()) {
      __builtin_prefetch(text->data());
    } else if (const json::Object* nested = inner.if_object()) {
      __builtin_prefetch(nested->begin());
    } else if (const json::Array* elements = inner.if_array()) {
      __builtin_prefetch(elements->data());
    }
  }
}

void prefetch_ahead(const json::Array& array, std::size_t i) noexcept {
  if (i + kTableDistance < array.size()) prefetch_table(array[i + kTableDistance]);
  if (i + kMemberDistance < array.size()) prefetch_members(array[i + kMemberDistance]);
}

// Keeps the elements of `array` that are objects and pass `keep`, in order, moving each
// kept element forward in place: the array keeps its storage and nothing is copied. The
// elements not yet judged always lie behind the ones already kept, so every element is
// judged before anything is moved onto it. A `keep` that throws ends the whole call,
// which discards the array. `before_judging(i)` runs before element i is judged.
template <class Keep, class BeforeJudging>
void keep_in_place(json::Array& array, Keep keep, BeforeJudging before_judging) {
  std::size_t next = 0;
  for (std::size_t i = 0; i < array.size(); ++i) {
    before_judging(i);
    const json::Object* object = array[i].if_object();
    if (object == nullptr || !keep(*object)) continue;
    // Same storage, so swapping only exchanges the two slots; the dropped item that
    // lands behind is freed with the tail.
    if (i != next) array[next].swap(array[i]);
    ++next;
  }
  if (next != array.size()) array.resize(next);
}

// Keeps the object elements that pass every filter, in order; drops everything else.
void filter_array_elements(json::Array& array, const Filters& filters) {
  keep_in_place(
      array, [&filters](const json::Object& element) { return passes_all(element, filters); },
      [&array](std::size_t i) { prefetch_ahead(array, i); });
}

// Follows `path` from `item`; arrays met before its end fan the walk out into their
// object elements, each followed with the rest of the path. The arrays being fanned out
// are kept in a list of their own rather than on the stack, so deep answers cost no stack.
void apply_nested_array_filter(json::Object& item, std::string_view path, const Filters& filters) {
  struct FanOut {
    json::Array* array;
    std::size_t next;
    std::string_view path;
  };
  boost::container::small_vector<FanOut, 8> fan_outs;
  const auto follow = [&](json::Object* current, std::string_view rest) {
    while (current != nullptr) {
      const std::size_t dot = rest.find('.');
      json::Value* found = current->if_contains(rest.substr(0, dot));
      if (found == nullptr || found->is_null()) return;
      if (json::Array* array = found->if_array()) {
        if (dot == std::string_view::npos) {
          filter_array_elements(*array, filters);
        } else {
          fan_outs.push_back({array, 0, rest.substr(dot + 1)});
        }
        return;
      }
      if (dot == std::string_view::npos) return;
      rest.remove_prefix(dot + 1);
      current = found->if_object();
    }
  };
  follow(&item, path);
  while (!fan_outs.empty()) {
    FanOut& fan_out = fan_outs.back();
    if (fan_out.next == fan_out.array->size()) {
      fan_outs.pop_back();
      continue;
    }
    json::Value& element = (*fan_out.array)[fan_out.next++];
    if (json::Object* object = element.if_object()) follow(object, fan_out.path);
  }
}

void apply_root_groups(json::Object& item, const std::vector<RootGroup>& groups) {
  for (const RootGroup& group : groups) apply_nested_array_filter(item, group.path, group.filters);
}

// Regular filters as if pass by pass: the first judges every item, each later one only
// the survivors of the ones before. An item that is not an object stops the whole step
// and the array comes back as it was; the items before it have still been offered to the
// first filter, which may fail on them.
//
// All filters judge an item in one go, while it is in the cache, rather than in one pass
// per filter over items scattered through memory. Only which error ends the call could
// differ: passes would end at the first failing item of the earliest failing filter. So
// after a failure the remaining items are still judged by the filters before the failed
// one, and the earliest filter's first failure is the one raised. An item that is not an
// object turns up in the same walk: the first filter has judged every item before it, so
// its failure, if any, is the one to raise, and nothing has been moved yet.
void apply_filters(json::Array& items, const Filters& filters) {
  if (filters.empty()) return;
  // Only the first filter's path is brought in ahead: it reads every item, while the
  // later ones read only the items the earlier ones kept. The loop is bound by how much
  // memory it pulls in, so asking ahead for every path of every item, most of which are
  // then never read, made it slower.
  ItemPrefetch prefetch(items, filters.front()->path());

  // Which items pass, a bit per item: the array is rearranged only once every item is
  // known to be an object.
  std::vector<std::uint64_t> kept((items.size() + 63) / 64);
  std::size_t judging = filters.size();
  std::exception_ptr failure;
  std::size_t i = 0;
  std::size_t f = 0;
  bool all_objects = true;
  // The handler sits outside the item loop, which is left and taken up again after the
  // rare failure, so the loop itself carries no handler per filter.
  // Items times filters, both the caller's: paced.
  host::runtime::CpuSteps steps;
  while (i < items.size()) {
    try {
      for (; i < items.size(); ++i) {
        steps.step(judging);
        prefetch.before(i);
        const json::Object* item = items[i].if_object();
        if (item == nullptr) {
          all_objects = false;
          break;
        }
        for (f = 0; f < judging; ++f) {
          if (!filters[f]->apply(*item)) break;
        }
        if (f == filters.size()) kept[i / 64] |= std::uint64_t{1} << (i % 64);
      }
      break;
    } catch (const host::runtime::RequesterStopped&) {
      throw;
    } catch (...) {
      judging = f;
      failure = std::current_exception();
      ++i;
    }
  }
  if (!all_objects) {
    if (failure && judging == 0) std::rethrow_exception(failure);
    return;
  }
  if (failure) std::rethrow_exception(failure);

  // Kept items move forward in order; the dropped ones that land behind are freed with
  // the tail. Same storage, so swapping only exchanges the two slots.
  std::size_t next = 0;
  for (std::size_t word = 0; word < kept.size(); ++word) {
    for (std::uint64_t bits = kept[word]; bits != 0; bits &= bits - 1) {
      const std::size_t at = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (at != next) items[next].swap(items[at]);
      ++next;
    }
  }
  items.resize(next);
}

}  // namespace

json::Value filter_items_by_custom_fields(json::Value items, std::span<const CustomFieldFilter> filters) {
  if (filters.empty()) return items;
  if (!items.is_array() && !items.is_object()) return items;

  // Every filter is made ready before any item is touched, so a bound that is not a date
  // fails the request whatever the answer holds.
  std::vector<CompiledFilter> compiled;
  compiled.reserve(filters.size());
  for (const CustomFieldFilter& filter : filters) compiled.emplace_back(filter);

  const std::vector<RootGroup> groups = group_root_filters(filters, compiled);
  Filters regular;
  for (std::size_t f = 0; f < filters.size(); ++f) {
    if (!has_root_path(filters[f])) regular.push_back(&compiled[f]);
  }

  if (json::Object* single = items.if_object()) {
    apply_root_groups(*single, groups);
    return items;
  }
  json::Array& array = items.get_array();
  if (!groups.empty()) {
    host::runtime::CpuSteps steps;
    for (std::size_t i = 0; i < array.size(); ++i) {
      steps.step(groups.size());
      prefetch_ahead(array, i);
      if (json::Object* object = array[i].if_object()) apply_root_groups(*object, groups);
    }
  }
  apply_filters(array, regular);
  return items;
}

}  // namespace vesk::filter
