#include "record/validate.hpp"

#include "record/errors.hpp"
#include "record/field_set.hpp"
#include "record/json_values.hpp"
#include "record/value_arena.hpp"

#include <boost/container/small_vector.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::record {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

std::string plural(std::size_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

// 'a', 'b' or 'c'
std::string expected_list(const std::vector<const json::Value*>& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += i + 1 == values.size() ? " or " : ", ";
    text += repr(*values[i]);
  }
  return text;
}

// A member of an input object by name. Inputs mostly give their members in the record's
// field order, so the one after the last found is tried before a search.
const json::Value* find_given(const json::Object& object, std::string_view name, std::size_t& next) {
  if (next < object.size()) {
    const auto& member = object.begin()[next];
    if (member.key() == name) {
      ++next;
      return &member.value();
    }
  }
  return object.if_contains(name);
}

bool is_number(const json::Value& v) noexcept { return v.is_int64() || v.is_uint64() || v.is_double(); }

double as_double(const json::Value& v) noexcept {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return static_cast<double>(v.get_uint64());
}

// a < b for two JSON numbers, exact for integers.
int compare_numbers(const json::Value& a, const json::Value& b) noexcept {
  if (a.is_int64() && b.is_int64()) {
    return a.get_int64() < b.get_int64() ? -1 : (a.get_int64() > b.get_int64() ? 1 : 0);
  }
  const double x = as_double(a);
  const double y = as_double(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::size_t utf8_length(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// 1 for a field that holds one uploaded file, 2 for a list of them, 0 otherwise.
int file_shape(const Type& type) {
  const Type core = type.without_null();
  if (core.kind() == Kind::kInputFile) return 1;
  if (core.kind() == Kind::kList && core.args().size() == 1 && core.args()[0].kind() == Kind::kInputFile) return 2;
  return 0;
}

json::Value describe(const InputFile& file, const boost::json::storage_ptr& storage) {
  json::Object out(storage);
  out["filename"] = file.filename() ? json::Value(*file.filename()) : json::Value(nullptr);
  const auto content_type = file.content_type();
  out["content_type"] = content_type ? json::Value(*content_type) : json::Value(nullptr);
  out["size"] = file.size() ? json::Value(*file.size()) : json::Value(nullptr);
  return out;
}

// What validating the top-level record gathers besides the values.
struct TopLevel {
  const FileParts* files = nullptr;
  FieldSet fields_set;
  FileFields file_fields;
};

// Every value it builds, the results and what it throws away, lives in `storage`: moving
// a value between two storages copies it.
class Validator {
 public:
  Validator(std::vector<ErrorDetail>& errors, boost::json::storage_ptr storage)
      : storage_(std::move(storage)), errors_(&errors) {}

  // The input is the caller's to give away: values are taken out of it where they are
  // kept as they are (and lists and maps of them kept in place), instead of copied.
  // Taken only where the value is not looked at again: never while union members are
  // tried one after another.
  void take_from_input() noexcept { take_ = true; }

  bool value(const Type& type, const json::Value& in, json::Value& out) {
    switch (type.kind()) {
      case Kind::kStr:
        if (!in.is_string()) return fail("string_type", "Input should be a valid string");
        if (take_) return keep(in, out);
        out.emplace_string().assign(in.get_string());
        return true;
      case Kind::kInt: return integer(in, out);
      case Kind::kFloat: return number(in, out);
      case Kind::kBool: return boolean(in, out);
      case Kind::kBytes:
        if (!in.is_string()) return fail("bytes_type", "Input should be a valid bytes");
        if (take_) return keep(in, out);
        out.emplace_string().assign(in.get_string());
        return true;
      case Kind::kNull:
        if (!in.is_null()) return fail("none_required", "Input should be None");
        out = nullptr;
        return true;
      case Kind::kAny: return keep(in, out);
      case Kind::kList: return list(type, in, out);
      case Kind::kMap: return map(type, in, out);
      case Kind::kTuple: return tuple(type, in, out);
      case Kind::kUnion: return type.is_discriminated() ? tagged(type, in, out) : any_member(type, in, out);
      case Kind::kEnum: {
        if (const auto* member = type.enumeration().find(in)) {
          out = member->value;
          return true;
        }
        std::vector<const json::Value*> expected;
        for (const auto& m : type.enumeration().members()) expected.push_back(&m.value);
        return fail("enum", "Input should be " + expected_list(expected));
      }
      case Kind::kLiteral: {
        std::vector<const json::Value*> expected;
        for (const auto& v : type.literal_values()) {
          if (same_json(v, in)) {
            out = v;
            return true;
          }
          expected.push_back(&v);
        }
        return fail("literal_error", "Input should be " + expected_list(expected));
      }
      case Kind::kRecord:
      case Kind::kDataClass: return record(type.record(), in, out, nullptr);
      case Kind::kInputFile:
        // JSON cannot carry a file; files arrive through a multipart form only.
        return fail("value_error", "Value error, Expected UploadFile, got " + python_type_name(in));
      case Kind::kOpaque: return fail("is_instance_of", "Input should be an instance of " + type.opaque_name());
    }
    return fail("any", "Unsupported type");
  }

  bool record(const RecordType& type, const json::Value& in, json::Value& out, TopLevel* top) {
    const json::Value* source = &in;
    json::Value prepared;
    bool has_before = false;
    for (const auto& v : type.validators()) has_before = has_before || v->mode == RecordValidator::Mode::kBefore;
    if (has_before) {
      prepared = in;
      for (const auto& v : type.validators()) {
        if (v->mode != RecordValidator::Mode::kBefore) continue;
        if (!guarded([&] { v->before(prepared); })) return false;
      }
      source = &prepared;
    }

    json::Object values(storage_);
    if (type.is_root()) {
      json::Value root(storage_);
      if (top != nullptr) top->fields_set.add(0);
      if (!field_value(type.root_field(), *source, root)) return false;
      values.emplace("root", std::move(root));
    } else {
      if (!source->is_object()) {
        return type.is_data_class()
                   ? fail("dataclass_type", "Input should be a dictionary or an instance of " + type.name())
                   : fail("model_type", "Input should be a valid dictionary or instance of " + type.name());
      }
      const json::Object& object = source->get_object();
      const std::size_t errors_before = errors_->size();
      const auto& fields = type.fields();
      values.reserve(fields.size());
      std::size_t next_given = 0;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const FieldSpec& f = fields[i];
        loc_.emplace_back(std::string_view(f.name()));
        if (top != nullptr && top->files != nullptr && take_files(f, i, *top, values)) {
          // taken from the form's file parts
        } else if (const auto* given = find_given(object, f.name(), next_given)) {
          if (top != nullptr) top->fields_set.add(i);
          // Built in its place (field names are unique); a value that fails leaves no member.
          json::Value& slot = values.emplace(f.name(), nullptr).first->value();
          if (!field_value(f, *given, slot)) values.erase(values.end() - 1);
        } else if (!f.required()) {
          values.emplace(f.name(), f.make_default());
        } else {
          fail("missing", "Field required");
        }
        loc_.pop_back();
      }
      if (errors_->size() != errors_before) return false;
    }

    for (const auto& v : type.validators()) {
      if (v->mode != RecordValidator::Mode::kAfter) continue;
      if (!guarded([&] { v->after(values); })) return false;
    }
    if (type.is_root() && top == nullptr) {
      out = std::move(values["root"]);
    } else {
      out = std::move(values);
    }
    return true;
  }

 private:
  bool fail(std::string type, std::string msg) {
    std::vector<LocItem> loc;
    loc.reserve(loc_.size());
    for (const auto& item : loc_) {
      if (const auto* key = std::get_if<std::string_view>(&item)) {
        loc.emplace_back(std::string(*key));
      } else {
        loc.emplace_back(std::get<std::int64_t>(item));
      }
    }
    errors_->push_back({std::move(loc), std::move(msg), std::move(type)});
    return false;
  }

  template <class F>
  bool guarded(F&& f) {
    try {
      f();
      return true;
    } catch (const ValueError& e) {
      return fail("value_error", std::string("Value error, ") + e.what());
    }
  }

  bool field_value(const FieldSpec& f, const json::Value& in, json::Value& out) {
    const auto& options = f.options();
    const json::Value* source = &in;
    json::Value prepared;
    bool has_before = false;
    for (const auto& v : options.validators) has_before = has_before || v.mode == FieldValidator::Mode::kBefore;
    if (has_before) {
      prepared = in;
      for (const auto& v : options.validators) {
        if (v.mode != FieldValidator::Mode::kBefore) continue;
        if (!guarded([&] { v.check(prepared); })) return false;
      }
      source = &prepared;
    }
    if (!value(f.type(), *source, out)) return false;
    if (!bounds(options, out)) return false;
    for (const auto& v : options.validators) {
      if (v.mode != FieldValidator::Mode::kAfter) continue;
      if (!guarded([&] { v.check(out); })) return false;
    }
    return true;
  }

  bool take_files(const FieldSpec& f, std::size_t index, TopLevel& top, json::Object& values) {
    const int shape = file_shape(f.type());
    if (shape == 0) return false;
    std::vector<InputFile> files;
    for (const auto& [name, file] : *top.files) {
      if (name == f.name()) files.push_back(file);
    }
    if (files.empty()) return false;
    if (shape == 1) files.erase(files.begin(), files.end() - 1);  // the last part of a name wins
    top.fields_set.add(index);
    if (shape == 1) {
      values.emplace(f.name(), describe(files.front(), storage_));
    } else {
      json::Array described(storage_);
      for (const auto& file : files) described.push_back(describe(file, storage_));
      if (!bounds(f.options(), described)) return true;
      values.emplace(f.name(), std::move(described));
    }
    top.file_fields.emplace_back(f.name(), std::move(files));
    return true;
  }

  bool bounds(const FieldOptions& o, const json::Value& v) {
    if (!o.gt && !o.ge && !o.lt && !o.le && !o.min_length && !o.max_length) return true;
    bool ok = true;
    if (is_number(v)) {
      if (o.gt && compare_numbers(v, *o.gt) <= 0) ok = fail("greater_than", "Input should be greater than " + repr(*o.gt));
      if (o.ge && compare_numbers(v, *o.ge) < 0) {
        ok = fail("greater_than_equal", "Input should be greater than or equal to " + repr(*o.ge));
      }
      if (o.lt && compare_numbers(v, *o.lt) >= 0) ok = fail("less_than", "Input should be less than " + repr(*o.lt));
      if (o.le && compare_numbers(v, *o.le) > 0) {
        ok = fail("less_than_equal", "Input should be less than or equal to " + repr(*o.le));
      }
    } else if (v.is_string()) {
      const std::size_t n = utf8_length(v.get_string());
      if (o.min_length && n < *o.min_length) {
        ok = fail("string_too_short", "String should have at least " + plural(*o.min_length, "character"));
      }
      if (o.max_length && n > *o.max_length) {
        ok = fail("string_too_long", "String should have at most " + plural(*o.max_length, "character"));
      }
    } else if (v.is_array()) {
      const std::size_t n = v.get_array().size();
      if (o.min_length && n < *o.min_length) {
        ok = fail("too_short", "List should have at least " + plural(*o.min_length, "item") +
                                   " after validation, not " + std::to_string(n));
      }
      if (o.max_length && n > *o.max_length) {
        ok = fail("too_long", "List should have at most " + plural(*o.max_length, "item") +
                                  " after validation, not " + std::to_string(n));
      }
    }
    return ok;
  }

  bool integer(const json::Value& in, json::Value& out) {
    static constexpr const char* kTooBig = "Unable to parse input string as an integer, exceeded maximum size";
    if (in.is_int64()) {
      out = in.get_int64();
      return true;
    }
    if (in.is_uint64()) return fail("int_parsing_size", kTooBig);
    if (in.is_double()) {
      const double d = in.get_double();
      if (!std::isfinite(d)) return fail("finite_number", "Input should be a finite number");
      if (d != std::trunc(d)) {
        return fail("int_from_float", "Input should be a valid integer, got a number with a fractional part");
      }
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return fail("int_parsing_size", kTooBig);
      out = static_cast<std::int64_t>(d);
      return true;
    }
    if (in.is_string()) {
      std::string_view text = trimmed(in.get_string());
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      std::int64_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (!text.empty() && ec == std::errc::result_out_of_range) return fail("int_parsing_size", kTooBig);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer");
      }
      out = n;
      return true;
    }
    return fail("int_type", "Input should be a valid integer");
  }

  bool number(const json::Value& in, json::Value& out) {
    if (is_number(in)) {
      out = as_double(in);
      return true;
    }
    if (in.is_string()) {
      std::string_view text = trimmed(in.get_string());
      if (!text.empty() && text.front() == '+') text.remove_prefix(1);
      double d = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return fail("float_parsing", "Input should be a valid number, unable to parse string as a number");
      }
      // JSON has no infinities; refuse them here rather than fail when answering.
      if (!std::isfinite(d)) return fail("finite_number", "Input should be a finite number");
      out = d;
      return true;
    }
    return fail("float_type", "Input should be a valid number");
  }

  bool boolean(const json::Value& in, json::Value& out) {
    static constexpr const char* kUnreadable = "Input should be a valid boolean, unable to interpret input";
    if (in.is_bool()) {
      out = in.get_bool();
      return true;
    }
    if (is_number(in)) {
      if (compare_numbers(in, json::Value(0)) == 0) {
        out = false;
        return true;
      }
      if (compare_numbers(in, json::Value(1)) == 0) {
        out = true;
        return true;
      }
      return fail("bool_parsing", kUnreadable);
    }
    if (in.is_string()) {
      std::string word(in.get_string());
      for (auto& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      for (const char* yes : {"1", "on", "t", "true", "y", "yes"}) {
        if (word == yes) {
          out = true;
          return true;
        }
      }
      for (const char* no : {"0", "off", "f", "false", "n", "no"}) {
        if (word == no) {
          out = false;
          return true;
        }
      }
      return fail("bool_parsing", kUnreadable);
    }
    return fail("bool_type", "Input should be a valid boolean");
  }

  bool list(const Type& type, const json::Value& in, json::Value& out) {
    if (!in.is_array()) return fail("list_type", "Input should be a valid list");
    if (type.args().empty()) return keep(in, out);
    const Type& item = type.args().front();
    if (take_) {
      // Each item is put back in its place in its valid form, and the list kept.
      json::Array& items = taken(in).get_array();
      bool ok = true;
      for (std::size_t i = 0; i < items.size(); ++i) {
        loc_.emplace_back(static_cast<std::int64_t>(i));
        json::Value v(storage_);
        if (!value(item, items[i], v)) {
          ok = false;
        } else if (ok) {
          items[i] = std::move(v);
        }
        loc_.pop_back();
      }
      return ok && keep(in, out);
    }
    const auto& items = in.get_array();
    json::Array result(storage_);
    result.reserve(items.size());
    bool ok = true;
    json::Value dropped;  // items after a failed one are still checked, for their errors
    for (std::size_t i = 0; i < items.size(); ++i) {
      loc_.emplace_back(static_cast<std::int64_t>(i));
      json::Value& v = ok ? result.emplace_back(nullptr) : dropped;
      if (!value(item, items[i], v)) ok = false;
      loc_.pop_back();
    }
    if (ok) out = std::move(result);
    return ok;
  }

  bool map(const Type& type, const json::Value& in, json::Value& out) {
    if (!in.is_object()) return fail("dict_type", "Input should be a valid dictionary");
    if (type.args().size() != 2) return keep(in, out);
    const Type& key_type = type.args()[0];
    const Type& value_type = type.args()[1];
    if (take_ && key_type.kind() == Kind::kStr) {
      // Keys that are text stay as they are: each value is put back in its valid form.
      json::Object& members = taken(in).get_object();
      bool ok = true;
      for (auto& item : members) {
        loc_.emplace_back(std::string_view(item.key()));
        json::Value v(storage_);
        if (!value(value_type, item.value(), v)) {
          ok = false;
        } else if (ok) {
          item.value() = std::move(v);
        }
        loc_.pop_back();
      }
      return ok && keep(in, out);
    }
    json::Object result(storage_);
    result.reserve(in.get_object().size());
    bool ok = true;
    for (const auto& item : in.get_object()) {
      loc_.emplace_back(std::string_view(item.key()));
      json::Value key(storage_);
      loc_.emplace_back(std::string_view("[key]"));
      const bool key_ok = value(key_type, json::Value(item.key(), storage_), key);
      loc_.pop_back();
      json::Value v(storage_);
      const bool value_ok = value(value_type, item.value(), v);
      loc_.pop_back();
      if (key_ok && value_ok) {
        if (ok) result.emplace(key.is_string() ? key.get_string().subview() : item.key(), std::move(v));
      } else {
        ok = false;
      }
    }
    if (ok) out = std::move(result);
    return ok;
  }

  bool tuple(const Type& type, const json::Value& in, json::Value& out) {
    if (!in.is_array()) return fail("tuple_type", "Input should be a valid tuple");
    if (type.args().empty()) {
      out = in;
      return true;
    }
    const auto& items = in.get_array();
    const std::size_t n = type.args().size();
    json::Array result(storage_);
    bool ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      loc_.emplace_back(static_cast<std::int64_t>(i));
      json::Value v(storage_);
      if (i >= items.size()) {
        ok = fail("missing", "Field required");
      } else if (value(type.args()[i], items[i], v)) {
        result.push_back(std::move(v));
      } else {
        ok = false;
      }
      loc_.pop_back();
    }
    if (items.size() > n) {
      ok = fail("too_long", "Tuple should have at most " + plural(n, "item") + " after validation, not " +
                                std::to_string(items.size()));
    }
    if (ok) out = std::move(result);
    return ok;
  }

  // A value whose JSON kind is exactly what the member holds, with no conversion.
  static bool exact(const Type& t, const json::Value& in) {
    switch (t.kind()) {
      case Kind::kStr:
      case Kind::kBytes: return in.is_string();
      case Kind::kInt: return in.is_int64() || in.is_uint64();
      case Kind::kFloat: return in.is_double();
      case Kind::kBool: return in.is_bool();
      case Kind::kNull: return in.is_null();
      case Kind::kAny: return true;
      case Kind::kList:
      case Kind::kTuple: return in.is_array();
      case Kind::kMap:
      case Kind::kDataClass:
      case Kind::kUnion: return in.is_object();
      case Kind::kRecord:
        return t.record().is_root() ? exact(t.record().root_field().type(), in) : in.is_object();
      case Kind::kEnum: return t.enumeration().find(in) != nullptr;
      case Kind::kLiteral: return true;
      case Kind::kInputFile:
      case Kind::kOpaque: return false;
    }
    return false;
  }

  // The first member that takes the value as it is wins; failing that, the first that
  // takes it with a conversion. Each member's errors are reported under its name.
  bool any_member(const Type& type, const json::Value& in, json::Value& out) {
    if (in.is_null() && type.is_nullable()) {
      out = nullptr;
      return true;
    }
    if (type.is_optional()) return value(type.args().front(), in, out);
    std::vector<const Type*> members;
    for (const auto& m : type.args()) {
      if (m.kind() != Kind::kNull) members.push_back(&m);
    }
    if (members.size() == 1) return value(*members.front(), in, out);

    // A member that fails partway must leave the input whole for the next.
    const bool take = std::exchange(take_, false);
    const struct Restore {
      bool& flag;
      bool value;
      ~Restore() { flag = value; }
    } restore{take_, take};
    std::vector<ErrorDetail>* sink = errors_;
    std::vector<ErrorDetail> scratch;
    errors_ = &scratch;
    for (const Type* m : members) {
      if (!exact(*m, in)) continue;
      scratch.clear();
      if (value(*m, in, out)) {
        errors_ = sink;
        return true;
      }
    }
    scratch.clear();
    for (const Type* m : members) {
      loc_.emplace_back(std::string_view(names_.emplace_back(m->display_name())));
      const bool ok = value(*m, in, out);
      loc_.pop_back();
      if (ok) {
        errors_ = sink;
        return true;
      }
    }
    errors_ = sink;
    errors_->insert(errors_->end(), std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
    return false;
  }

  bool tagged(const Type& type, const json::Value& in, json::Value& out) {
    const std::string& property = type.discriminator();
    if (!in.is_object()) {
      return fail("model_attributes_type", "Input should be a valid dictionary or object to extract fields from");
    }
    const auto* tag = in.get_object().if_contains(property);
    if (tag == nullptr) return fail("union_tag_not_found", "Unable to extract tag using discriminator '" + property + "'");
    const std::string text = tag->is_string() ? std::string(tag->get_string()) : json::dump(*tag);
    for (const auto& [name, index] : type.tags()) {
      if (tag->is_string() && name == text) {
        loc_.emplace_back(std::string_view(name));
        const bool ok = value(type.args()[index], in, out);
        loc_.pop_back();
        return ok;
      }
    }
    std::string expected;
    for (const auto& [name, index] : type.tags()) {
      if (!expected.empty()) expected += ", ";
      expected += "'" + name + "'";
    }
    return fail("union_tag_invalid", "Input tag '" + text + "' found using '" + property +
                                         "' does not match any of the expected tags: " + expected);
  }

  // Gives `in` to `out`: moved when the input is ours to take (no copy when both share a
  // storage), copied otherwise.
  bool keep(const json::Value& in, json::Value& out) {
    if (take_) {
      out = std::move(taken(in));
    } else {
      out = in;
    }
    return true;
  }

  // The input, which take_ says the caller handed over (validate(type, json::Value&&)).
  static json::Value& taken(const json::Value& in) { return const_cast<json::Value&>(in); }

  bool take_ = false;
  // Views into names that outlive the validation: field names and tags of the types,
  // keys of the input, and member names kept in `names_`. Inputs are rarely nested
  // deeper than the room kept in place, and most validations need no member names, so a
  // valid input takes nothing from the heap for either.
  boost::container::small_vector<std::variant<std::string_view, std::int64_t>, 8> loc_;
  std::list<std::string> names_;
  boost::json::storage_ptr storage_;
  std::vector<ErrorDetail>* errors_;
};

}  // namespace

DynamicRecord validate(const RecordType& type, const json::Value& input, const FileParts* files) {
  std::vector<ErrorDetail> errors;
  // Copies of the values share the counted arena, so none is left pointing into freed memory.
  auto [storage, arena] = ValueArena::make();
  Validator validator(errors, storage);
  TopLevel top;
  top.files = files;
  json::Value values(storage);
  const bool valid = validator.record(type, input, values, &top) && errors.empty();
  arena->seal();  // whatever a check kept of the values must not grow it either
  if (!valid) throw ValidationError(type.name(), std::move(errors));
  return DynamicRecord(type.shared_from_this(), std::move(values.as_object()), std::move(top.fields_set),
                       std::move(top.file_fields));
}

DynamicRecord validate(const RecordType& type, json::Value&& input, const FileParts* files) {
  std::vector<ErrorDetail> errors;
  const boost::json::storage_ptr storage = input.storage();
  Validator validator(errors, storage);
  validator.take_from_input();
  TopLevel top;
  top.files = files;
  json::Value values(storage);
  const bool valid = validator.record(type, input, values, &top) && errors.empty();
  if (!valid) throw ValidationError(type.name(), std::move(errors));
  return DynamicRecord(type.shared_from_this(), std::move(values.as_object()), std::move(top.fields_set),
                       std::move(top.file_fields));
}

json::Value validate_value(const Type& type, const json::Value& input) {
  std::vector<ErrorDetail> errors;
  // Such values are kept anywhere (a field's default, a route argument): in the heap.
  Validator validator(errors, boost::json::storage_ptr());
  json::Value out;
  if (!validator.value(type, input, out) || !errors.empty()) {
    throw ValidationError(type.display_name(), std::move(errors));
  }
  return out;
}

json::Value validate_value(const Type& type, json::Value&& input) {
  std::vector<ErrorDetail> errors;
  const boost::json::storage_ptr storage = input.storage();
  Validator validator(errors, storage);
  validator.take_from_input();
  json::Value out(storage);
  if (!validator.value(type, input, out) || !errors.empty()) {
    throw ValidationError(type.display_name(), std::move(errors));
  }
  return out;
}

bool conforms(const Type& type, const json::Value& input) {
  // Only the verdict is kept; counted all the same, as a record check may keep a copy of
  // the values it is shown.
  auto [storage, arena] = ValueArena::make();
  std::vector<ErrorDetail> errors;
  Validator validator(errors, storage);
  json::Value out(storage);
  const bool valid = validator.value(type, input, out) && errors.empty();
  arena->seal();
  return valid;
}

}  // namespace vesk::record
