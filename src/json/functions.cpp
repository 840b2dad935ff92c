#include "json/functions.hpp"

#include "json/block_arena.hpp"
#include "json/key_text.hpp"
#include "json/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vesk::json {

namespace {

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Full Unicode lower-casing of UTF-8 text, for keys that are not plain ASCII.
std::string unicode_lower(const std::string& text) {
  struct CaseMapCloser {
    void operator()(UCaseMap* map) const { ucasemap_close(map); }
  };
  // The root locale: keys are not language-tagged. The map is only read after
  // creation, so one instance serves every thread.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> case_map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) throw std::runtime_error("case mapping is unavailable");
    return std::unique_ptr<UCaseMap, CaseMapCloser>(map);
  }();

  const std::string source = utf8::to_valid(text);
  std::string out(source.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucasemap_utf8ToLower(case_map.get(), out.data(), static_cast<int32_t>(out.size()),
                             source.data(), static_cast<int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    if (U_FAILURE(status)) return source;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return source;
}

// Selected paths as a tree of segments; `whole` marks where a path ends. Names are views
// into the caller's paths, which outlive the selection. Children are sorted by name:
// requests usually name a handful of fields, found by a linear scan, but the list is the
// caller's and may be long, so larger sets are searched by halves.
struct FieldNode {
  std::string_view name;
  bool whole = false;
  std::vector<FieldNode> children;

  [[nodiscard]] const FieldNode* child(std::string_view key) const noexcept {
    static constexpr std::size_t kLinearScanLimit = 8;
    if (children.size() <= kLinearScanLimit) {
      for (const FieldNode& node : children) {
        if (same_key_text(node.name, key)) return &node;
      }
      return nullptr;
    }
    const auto it = std::lower_bound(children.begin(), children.end(), key,
                                     [](const FieldNode& node, std::string_view name) { return node.name < name; });
    return it != children.end() && it->name == key ? &*it : nullptr;
  }
};

// The tree while paths are added: a map keeps adding many sibling names from
// costing a scan each.
struct FieldDraft {
  bool whole = false;
  std::map<std::string_view, FieldDraft, std::less<>> children;
};

FieldNode freeze(std::string_view name, const FieldDraft& draft) {
  FieldNode node{name, draft.whole, {}};
  node.children.reserve(draft.children.size());
  for (const auto& [child_name, child] : draft.children) node.children.push_back(freeze(child_name, child));
  return node;
}

// The path's beginning, for an error message: the whole path may be megabytes long. Cut
// before a UTF-8 continuation byte, never inside a character.
std::string path_start(std::string_view path) {
  constexpr std::size_t kShown = 40;
  if (path.size() <= kShown) return std::string(path);
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(path[end]) & 0xC0) == 0x80) --end;
  return std::string(path.substr(0, end)) + "...";
}

void check_depth(const std::vector<std::string>& paths) {
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto segments = static_cast<std::size_t>(std::count(paths[i].begin(), paths[i].end(), '.')) + 1;
    if (segments <= kMaxFieldPathSegments) continue;
    throw FieldPathTooDeep(i, "the field path \"" + path_start(paths[i]) + "\" has " + std::to_string(segments) +
                                  " segments, more than " + std::to_string(kMaxFieldPathSegments));
  }
}

FieldNode build_tree(const std::vector<std::string>& paths) {
  check_depth(paths);
  FieldDraft root;
  for (const std::string& path : paths) {
    FieldDraft* node = &root;
    std::string_view rest = path;
    while (true) {
      const std::size_t dot = rest.find('.');
      node = &node->children[rest.substr(0, dot)];
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    node->whole = true;
  }
  return freeze({}, root);
}

// Selection walks long arrays of small objects scattered in memory; bringing the objects
// a little further on into the cache while one is copied keeps it from waiting on memory
// at every member.
constexpr std::size_t kTableDistance = 32;
constexpr std::size_t kMemberDistance = 16;

void prefetch_ahead(const Array& array, std::size_t i) noexcept {
  if (i + kTableDistance < array.size()) {
    if (const Object* object = array[i + kTableDistance].if_object()) {
      const char* table = reinterpret_cast<const char*>(object->begin());
      __builtin_prefetch(table - 64);
      __builtin_prefetch(table);
      __builtin_prefetch(table + 64);
      __builtin_prefetch(table + 128);
    }
  }
  if (i + kMemberDistance < array.size()) {
    if (const Object* object = array[i + kMemberDistance].if_object()) {
      for (const auto& member : *object) {
        __builtin_prefetch(member.key().data());
        if (const Object* nested = member.value().if_object()) __builtin_prefetch(nested->begin());
        if (const Array* elements = member.value().if_array()) __builtin_prefetch(elements->data());
      }
    }
  }
}

// Writes the selected parts of `value` into `out` (null on entry), building each object
// and array of the answer in its final place: only what is kept is copied. Walked with a
// stack of its own rather than recursion, so a deep answer costs heap, not stack.
void select_into(Value& out, const Value& value, const FieldNode& tree) {
  // An array or object of the source being selected from, and its copy. Every copy is
  // reserved for all it can receive before anything goes in, so `target`s inside it stay put.
  struct Open {
    const Value* source;
    const FieldNode* tree;
    Value* target;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto start = [&open](Value& target, const Value& source, const FieldNode& node) {
    if (const Array* array = source.if_array()) {
      target.emplace_array().reserve(array->size());
      if (!array->empty()) open.push_back({&source, &node, &target});
    } else if (const Object* object = source.if_object()) {
      target.emplace_object().reserve(std::min(object->size(), node.children.size()));
      if (!object->empty()) open.push_back({&source, &node, &target});
    } else {
      target = source;
    }
  };
  start(out, value, tree);
  while (!open.empty()) {
    Open& top = open.back();
    const std::size_t i = top.next++;
    if (const Array* array = top.source->if_array()) {
      if (i == array->size()) {
        open.pop_back();
        continue;
      }
      prefetch_ahead(*array, i);
      Value& slot = top.target->get_array().emplace_back(nullptr);
      start(slot, (*array)[i], *top.tree);
      continue;
    }
    const Object& object = top.source->get_object();
    if (i == object.size()) {
      open.pop_back();
      continue;
    }
    const auto& member = object.begin()[i];
    const FieldNode* child = top.tree->child(member.key());
    if (child == nullptr) continue;
    Object& selected = top.target->get_object();
    if (child->whole) {
      selected.emplace(member.key(), member.value());
    } else {
      start(selected.emplace(member.key(), nullptr).first->value(), member.value(), *child);
    }
  }
}

// Drops from `value`, in place, what `tree` does not select: the same parts stay as
// select_into would copy, in the same order. Walked with a stack of its own, as
// select_into is. An object loses its unselected members before anything inside it is
// trimmed, so the `value`s on the stack stay put.
void trim_in_place(Value& value, const FieldNode& tree) {
  struct Open {
    Value* value;
    const FieldNode* tree;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto start = [&open](Value& target, const FieldNode& node) {
    if (Array* array = target.if_array()) {
      if (!array->empty()) open.push_back({&target, &node});
    } else if (Object* object = target.if_object()) {
      // From the last member back, so each removal moves only the kept members behind it.
      for (std::size_t i = object->size(); i-- > 0;) {
        if (node.child(object->begin()[i].key()) == nullptr) object->stable_erase(object->begin() + i);
      }
      if (!object->empty()) open.push_back({&target, &node});
    }
  };
  start(value, tree);
  while (!open.empty()) {
    Open& top = open.back();
    const std::size_t i = top.next++;
    if (Array* array = top.value->if_array()) {
      if (i == array->size()) {
        open.pop_back();
        continue;
      }
      prefetch_ahead(*array, i);
      start((*array)[i], *top.tree);
      continue;
    }
    Object& object = top.value->get_object();
    if (i == object.size()) {
      open.pop_back();
      continue;
    }
    auto& member = object.begin()[i];
    const FieldNode* child = top.tree->child(member.key());
    if (!child->whole) start(member.value(), *child);
  }
}

}  // namespace

Value to_dict(Value data) { return data; }

Value to_dict(BodyBytes body) {
  try {
    return parse(body.bytes);
  } catch (const ParseError&) {
    return String(utf8::to_valid(body.bytes));
  }
}

bool snake_case_into(std::string_view key, std::string& out) {
  const std::size_t n = key.size();
  // Most keys need nothing: without capitals or non-ASCII text no step applies.
  bool unchanged = true;
  for (const char c : key) {
    if (is_upper(c) || static_cast<unsigned char>(c) >= 0x80) {
      unchanged = false;
      break;
    }
  }
  if (unchanged) return false;

  // Steps 1 and 2 in one pass: step 1 yields its text character by character,
  // and step 2 only needs the character before the one yielded.
  out.clear();
  out.reserve(n + 8);
  char previous = '\0';
  const auto yield = [&out, &previous](char c) {
    if ((is_lower(previous) || is_digit(previous)) && is_upper(c)) out.push_back('_');
    out.push_back(c);
    previous = c;
  };
  // Step 1: a capital followed by lower-case letters starts a new word. The
  // matches do not overlap: scanning resumes after the lower-case run.
  std::size_t i = 0;
  while (i < n) {
    if (key[i] != '\n' && i + 2 < n && is_upper(key[i + 1]) && is_lower(key[i + 2])) {
      std::size_t end = i + 3;
      while (end < n && is_lower(key[end])) ++end;
      yield(key[i]);
      yield('_');
      for (std::size_t j = i + 1; j < end; ++j) yield(key[j]);
      i = end;
    } else {
      yield(key[i]);
      ++i;
    }
  }

  // Step 3.
  bool ascii = true;
  for (const char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    out = unicode_lower(out);
    return true;
  }
  for (char& c : out) {
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  }
  return true;
}

std::string to_snake_case(std::string_view key) {
  std::string out;
  if (!snake_case_into(key, out)) out = key;
  return out;
}

Value convert_keys_to_snake_case(const Value& data) {
  // Walked with a stack of its own, as select_into is. Each copy is reserved for all its
  // members first, so the `target`s inside it stay put; a later key equal to an earlier
  // one takes over the earlier member, whose value is complete by then.
  struct Open {
    const Value* source;
    Value* target;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto start = [&open](Value& target, const Value& source) {
    if (const Array* array = source.if_array()) {
      target.emplace_array().reserve(array->size());
      if (!array->empty()) open.push_back({&source, &target});
    } else if (const Object* object = source.if_object()) {
      target.emplace_object().reserve(object->size());
      if (!object->empty()) open.push_back({&source, &target});
    } else {
      target = source;
    }
  };
  Value out;
  start(out, data);
  while (!open.empty()) {
    Open& top = open.back();
    const std::size_t i = top.next++;
    if (const Array* array = top.source->if_array()) {
      if (i == array->size()) {
        open.pop_back();
        continue;
      }
      start(top.target->get_array().emplace_back(nullptr), (*array)[i]);
      continue;
    }
    const Object& object = top.source->get_object();
    if (i == object.size()) {
      open.pop_back();
      continue;
    }
    const auto& member = object.begin()[i];
    // Assigning through operator[] replaces an earlier equal key in place.
    Value& slot = top.target->get_object()[to_snake_case(member.key())];
    slot = nullptr;
    start(slot, member.value());
  }
  return out;
}

Value filter_json(const Value& data, const std::vector<std::string>& paths) {
  if (paths.empty()) return data;
  // Every part of the selection is made here and lives exactly as long as the
  // selection, so its parts come from one arena rather than a heap allocation each,
  // and the arena's blocks are kept for the next selection once this one goes
  // (json/block_arena.hpp). The selection owns the arena; its parts only point at it.
  // Each value holding an owning pointer would count itself in and out of the arena's
  // count of owners, an atomic step for every value, which took a sixth of a large
  // selection's time; the parts are made with a pointer that counts nothing, and the
  // whole is then moved under the owning one, which keeps every part in place: the
  // same arena on both sides makes the move a move.
  const boost::json::storage_ptr arena = boost::json::make_shared_resource<BlockArena>();
  Value parts(boost::json::storage_ptr(arena.get()));
  select_into(parts, data, build_tree(paths));
  return Value(std::move(parts), arena);
}

Value filter_json(Value&& data, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::move(data);
  trim_in_place(data, build_tree(paths));
  return std::move(data);
}

const Value* get_path(const Value& data, std::string_view dot_path) {
  const Value* current = &data;
  while (true) {
    const Object* object = current->if_object();
    if (object == nullptr) return nullptr;
    const std::size_t dot = dot_path.find('.');
    current = object->if_contains(dot_path.substr(0, dot));
    if (current == nullptr || dot == std::string_view::npos) return current;
    dot_path.remove_prefix(dot + 1);
  }
}

}  // namespace vesk::json
