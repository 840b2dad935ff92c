#include "json/json.hpp"

#include "json/float_text.hpp"
#include "json/functions.hpp"
#include "json/utf8.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::json {

namespace {

struct Layout {
  bool ensure_ascii = false;
  bool sort_keys = false;
  int indent = -1;  // negative: everything on one line
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  bool snake_keys = false;  // every object key through to_snake_case (no sorting then)
};

// Bytes that can be copied into a string literal as they are. Non-ASCII bytes
// are never plain: they are checked (and, for ASCII output, escaped).
constexpr std::array<bool, 256> make_plain_table(bool ascii_only) {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = true;
  table['"'] = false;
  table['\\'] = false;
  if (ascii_only) table[0x7F] = false;
  return table;
}
constexpr auto kPlainUtf8 = make_plain_table(false);
constexpr auto kPlainAscii = make_plain_table(true);

constexpr char kHex[] = "0123456789abcdef";

// One object key with its snake_case form, kept for the next key written at the
// same place: answers of one shape convert their keys once per thread.
struct SnakeKey {
  std::string source;
  std::string converted;
  // The converted key as a compact member starts, its string literal and ":";
  // empty until a compact writer needs it.
  std::string member_text;
  bool changes = false;
  bool valid = false;  // false until source and converted belong together
  // The thread's clock when this slot last took a new key.
  std::uint64_t generation = 0;
  // Whether the object whose keys start at this slot has two keys that meet
  // once converted, as found for `checked_size` keys at clock `checked_at`.
  std::uint64_t checked_at = 0;
  std::size_t checked_size = 0;
  bool repeated = false;

  void convert(std::string_view key, std::uint64_t& clock) {
    if (valid && source == key) return;
    valid = false;
    changes = snake_case_into(key, converted);
    source.assign(key);
    member_text.clear();
    generation = ++clock;
    valid = true;
  }
  [[nodiscard]] std::string_view text(std::string_view key) const { return changes ? converted : key; }
};

// The thread's stack of keys; no writer on a thread runs inside another.
struct SnakeKeys {
  std::vector<SnakeKey> keys;
  std::uint64_t clock = 0;  // counts the keys the slots took, never goes back

  static SnakeKeys& of_thread() {
    thread_local SnakeKeys stack;
    // A huge answer's keys are not kept for the rest of the thread's life.
    constexpr std::size_t kKept = 1024;
    if (stack.keys.size() > kKept) {
      stack.keys.clear();
      stack.keys.shrink_to_fit();
    }
    return stack;
  }
};

// Writes values without recursion: each open array or object is a frame on a stack
// of its own, so nesting costs heap, not the caller's stack (a fiber's is small).
class Writer {
 public:
  Writer(std::string& out, const Layout& layout)
      : out_(out), layout_(layout), plain_(layout.ensure_ascii ? kPlainAscii : kPlainUtf8) {}

  // Where a writer that works in pieces hands each piece; `out` then holds no more than
  // one piece (about kPieceBytes) at a time.
  using Spill = void (*)(void* target, std::string_view piece);
  static constexpr std::size_t kPieceBytes = 64 * 1024;
  Writer(std::string& out, const Layout& layout, Spill spill, void* target) : Writer(out, layout) {
    spill_ = spill;
    spill_target_ = target;
  }

  // A key's member start as a compact UTF-8 writer writes it.
  static void render_member_text(SnakeKey& key, std::string_view text) {
    static const Layout kCompact;
    key.member_text.clear();
    Writer(key.member_text, kCompact).write_string(text);
    key.member_text.push_back(':');
  }

  void write(const Value& root) {
    open(root, layout_.snake_keys);
    while (!frames_.empty()) {
      spill_if_full();
      Frame& frame = frames_.back();
      const std::size_t at = frame.next;
      if (at == frame.size) {
        close(frame);
        continue;
      }
      ++frame.next;
      const int depth = static_cast<int>(frames_.size());
      const bool snake = frame.snake;
      if (frame.array != nullptr) {
        if (at != 0) out_ += layout_.item_separator;
        line_break(depth);
        open((*frame.array)[at], snake);
      } else {
        // Read before the value opens: a new frame moves this one.
        const Value& value = member_at(frame, at);
        open(value, snake);
      }
    }
    if (spill_ != nullptr) spill();
  }

 private:
  // An open array or object and how far it is written. An object's keys are taken in
  // stored order, from `sorted_` (sorted keys), or from the thread's snake_case slots.
  struct Frame {
    const Array* array = nullptr;
    const Object* object = nullptr;
    std::size_t next = 0;
    std::size_t size = 0;
    std::size_t sorted_at = 0;  // where this object's members start in sorted_
    std::size_t key_base = 0;   // where its keys start in the snake_case slots
    bool snake = false;         // keys (and those below) go through to_snake_case
    bool snake_slots = false;   // this object's keys sit in the slots from key_base
    // The converted copy written in place of an object whose keys meet once converted.
    std::unique_ptr<Object> converted;
  };

  // Writes a scalar or an empty container at once; opens a frame for the others.
  void open(const Value& value, bool snake) {
    switch (value.kind()) {
      case boost::json::kind::null:
        out_ += "null";
        return;
      case boost::json::kind::bool_:
        out_ += value.get_bool() ? "true" : "false";
        return;
      case boost::json::kind::int64:
        write_integer(value.get_int64());
        return;
      case boost::json::kind::uint64:
        write_integer(value.get_uint64());
        return;
      case boost::json::kind::double_:
        append_json_float(out_, value.get_double());
        return;
      case boost::json::kind::string:
        write_string(value.get_string());
        return;
      case boost::json::kind::array: {
        const Array& array = value.get_array();
        if (array.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        Frame& frame = frames_.emplace_back();
        frame.array = &array;
        frame.size = array.size();
        frame.snake = snake;
        return;
      }
      case boost::json::kind::object:
        open_object(value.get_object(), snake);
        return;
    }
  }

  void open_object(const Object& object, bool snake) {
    if (object.empty()) {
      out_ += "{}";
      return;
    }
    if (snake) {
      open_snake_case_object(object);
      return;
    }
    out_.push_back('{');
    Frame& frame = frames_.emplace_back();
    frame.object = &object;
    frame.size = object.size();
    if (layout_.sort_keys) {
      frame.sorted_at = sorted_.size();
      for (const auto& member : object) sorted_.push_back(&member);
      // Byte order of UTF-8 equals code point order, which is Python's order.
      std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(frame.sorted_at), sorted_.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
    }
  }

  // The object as convert_keys_to_snake_case makes it, written without making it.
  // Keys go to the thread's SnakeKeys, used as a stack: an object's keys sit above
  // those of the objects around it, in the slots the same place of the previous
  // answer used, which hold its keys converted. An object whose keys all stay keeps
  // its slots too, so the objects inside it find theirs again.
  void open_snake_case_object(const Object& object) {
    std::vector<SnakeKey>& keys = keys_->keys;
    const std::size_t base = keys_used_;
    const std::size_t size = object.size();
    if (keys.size() < base + size) keys.resize(base + size);
    bool changes = false;
    std::uint64_t newest = 0;
    std::size_t i = base;
    for (const auto& member : object) {
      SnakeKey& key = keys[i++];
      key.convert(member.key(), keys_->clock);
      changes = changes || key.changes;
      newest = std::max(newest, key.generation);
    }
    // An object whose keys all stay is written as it stands. Whether two keys
    // meet holds as long as none of the slots took another key since it was found.
    bool repeated = false;
    if (changes) {
      SnakeKey& first = keys[base];
      if (first.checked_size == size && first.checked_at != 0 && newest <= first.checked_at) {
        repeated = first.repeated;
      } else {
        repeated = has_repeated_key(object, base);
        first.checked_size = size;
        first.checked_at = keys_->clock;
        first.repeated = repeated;
      }
    }
    if (repeated) {
      // Two keys meet in one: the conversion decides which value stays where. The
      // converted copy is written as it stands, its keys already converted.
      auto converted = std::make_unique<Object>();
      converted->reserve(size);
      i = base;
      for (const auto& member : object) {
        (*converted)[keys[i++].text(member.key())] = convert_keys_to_snake_case(member.value());
      }
      keys_used_ = base;
      out_.push_back('{');
      Frame& frame = frames_.emplace_back();
      frame.object = converted.get();
      frame.size = converted->size();
      frame.converted = std::move(converted);
      return;
    }
    keys_used_ = base + size;
    out_.push_back('{');
    Frame& frame = frames_.emplace_back();
    frame.object = &object;
    frame.size = size;
    frame.snake = true;
    frame.snake_slots = true;
    frame.key_base = base;
  }

  // Writes the start of member `at` of the frame's object, up to its value, and gives
  // the value.
  const Value& member_at(const Frame& frame, std::size_t at) {
    const int depth = static_cast<int>(frames_.size());
    if (frame.snake_slots) {
      const auto& member = frame.object->begin()[at];
      SnakeKey& key = keys_->keys[frame.key_base + at];
      if (compact_utf8_) {
        if (key.member_text.empty()) render_member_text(key, key.text(member.key()));
        if (at != 0) out_.push_back(',');
        out_.append(key.member_text);
      } else {
        member_start(key.text(member.key()), depth, at == 0);
      }
      return member.value();
    }
    const auto& member = layout_.sort_keys ? *sorted_[frame.sorted_at + at] : frame.object->begin()[at];
    member_start(member.key(), depth, at == 0);
    return member.value();
  }

  void member_start(std::string_view key, int depth, bool first) {
    if (!first) out_ += layout_.item_separator;
    line_break(depth);
    write_string(key);
    out_ += layout_.key_separator;
  }

  // Ends the innermost frame and takes it off the stack.
  void close(const Frame& frame) {
    line_break(static_cast<int>(frames_.size()) - 1);
    out_.push_back(frame.array != nullptr ? ']' : '}');
    if (frame.snake_slots) keys_used_ = frame.key_base;
    if (frame.object != nullptr && layout_.sort_keys) sorted_.resize(frame.sorted_at);
    frames_.pop_back();
  }

  template <typename Integer>
  void write_integer(Integer number) {
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out_.append(buffer, end);
  }

  void line_break(int depth) {
    if (layout_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(layout_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  bool has_repeated_key(const Object& object, std::size_t base) const {
    const std::size_t size = object.size();
    const auto text = [&](std::size_t at) { return keys_->keys[base + at].text(object.begin()[at].key()); };
    if (size <= 16) {
      for (std::size_t a = 0; a < size; ++a) {
        for (std::size_t b = a + 1; b < size; ++b) {
          if (text(a) == text(b)) return true;
        }
      }
      return false;
    }
    std::vector<std::string_view> texts;
    texts.reserve(size);
    for (std::size_t at = 0; at < size; ++at) texts.push_back(text(at));
    std::sort(texts.begin(), texts.end());
    return std::adjacent_find(texts.begin(), texts.end()) != texts.end();
  }

  void write_u_escape(unsigned unit) {
    const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                          kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out_.append(text, sizeof text);
  }

  void write_ascii_escape(unsigned char c) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default: write_u_escape(c); break;
    }
  }

  void write_code_point(char32_t cp) {
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      write_u_escape(0xD800 | static_cast<unsigned>(v >> 10));
      write_u_escape(0xDC00 | static_cast<unsigned>(v & 0x3FF));
    } else {
      write_u_escape(static_cast<unsigned>(cp));
    }
  }

  // Whether none of the eight bytes at `p` needs a look of its own (plain_ says no to each),
  // tested all at once: most string text is plain, and a byte at a time was most of the
  // cost of writing long strings.
  [[nodiscard]] bool eight_plain(const char* p) const noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    std::uint64_t x = 0;
    std::memcpy(&x, p, sizeof x);
    // Past ASCII: to check or escape. With that out, a byte below n sets its high bit in
    // (x - n) & ~x, and a byte equal to c is one of x ^ c that is below 1.
    if ((x & kHighs) != 0) return false;
    const auto below = [&](std::uint64_t v, std::uint64_t n) { return ((v - n * kOnes) & ~v & kHighs) != 0; };
    if (below(x, 0x20) || below(x ^ ('"' * kOnes), 1) || below(x ^ ('\\' * kOnes), 1)) return false;
    return !(layout_.ensure_ascii && below(x ^ (0x7F * kOnes), 1));
  }

  void write_string(std::string_view text) {
    out_.push_back('"');
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
      spill_if_full();
      const std::size_t run_start = i;
      const std::size_t run_end = spill_ == nullptr ? size : std::min(size, i + kPieceBytes);
      while (i + 8 <= run_end && eight_plain(data + i)) i += 8;
      while (i < run_end && plain_[static_cast<unsigned char>(data[i])]) ++i;
      out_.append(data + run_start, i - run_start);
      if (i == size) break;
      if (i == run_end) continue;  // a piece's worth of plain text, not a byte to escape
      const auto c = static_cast<unsigned char>(data[i]);
      if (c < 0x80) {
        write_ascii_escape(c);
        ++i;
        continue;
      }
      const utf8::Decoded d = utf8::decode(text.substr(i));
      if (layout_.ensure_ascii) {
        write_code_point(d.code_point);
      } else if (d.valid) {
        out_.append(data + i, d.length);
      } else {
        utf8::append(out_, utf8::kReplacement);
      }
      i += d.length;
    }
    out_.push_back('"');
  }

  void spill() {
    spill_(spill_target_, out_);
    out_.clear();
  }
  void spill_if_full() {
    if (spill_ != nullptr && out_.size() >= kPieceBytes) spill();
  }

  std::string& out_;
  const Layout& layout_;
  const std::array<bool, 256>& plain_;
  Spill spill_ = nullptr;
  void* spill_target_ = nullptr;
  SnakeKeys* keys_ = layout_.snake_keys ? &SnakeKeys::of_thread() : nullptr;
  // Members start with a key's member_text: "," between members, ":" after the
  // key, nothing else, and non-ASCII text as it is.
  const bool compact_utf8_ = !layout_.ensure_ascii && layout_.indent < 0 && layout_.item_separator == "," &&
                             layout_.key_separator == ":";
  std::size_t keys_used_ = 0;
  boost::container::small_vector<Frame, 16> frames_;
  std::vector<const boost::json::key_value_pair*> sorted_;
};

// Compact text handed on in pieces to `spill`.
void write_in_pieces(const Value& value, Writer::Spill spill, void* target) {
  static const Layout layout;
  std::string piece;
  piece.reserve(Writer::kPieceBytes + 64);
  Writer(piece, layout, spill, target).write(value);
}

// Compact text is valid UTF-8 with every control character escaped, so as the text of a
// string literal only its quotes and backslashes need a backslash more.
void append_as_string_text(void* target, std::string_view piece) {
  std::string& out = *static_cast<std::string*>(target);
  const char* run = piece.data();
  const char* const end = run + piece.size();
  while (run < end) {
    const char* special = run;
    while (special < end && *special != '"' && *special != '\\') ++special;
    out.append(run, special);
    if (special == end) break;
    out.push_back('\\');
    out.push_back(*special);
    run = special + 1;
  }
}

void count_sizes(void* target, std::string_view piece) {
  DumpSize& size = *static_cast<DumpSize*>(target);
  size.text += piece.size();
  size.quoted += piece.size() + static_cast<std::size_t>(std::count_if(piece.begin(), piece.end(), [](char c) {
                   return c == '"' || c == '\\';
                 }));
}

std::string write(const Value& value, const Layout& layout) {
  std::string out;
  out.reserve(256);
  Writer(out, layout).write(value);
  return out;
}

// The double a number's text means: Boost 1.81 rounds some decimal texts to a
// neighbouring double, and a value must read back exactly as it was written (and
// as Python reads it). `parts` holds the text's earlier parts; it is emptied.
double exact_double(double approximate, std::string_view last_part, std::string& parts) {
  std::string_view text = last_part;
  if (!parts.empty()) {
    parts.append(last_part);
    text = parts;
  }
  double exact = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), exact);
  parts.clear();
  // Out of range means overflow to an infinity or underflow to zero, which
  // Boost's value already is. An infinity has no JSON text to be written
  // back as, so a number past the range reads as the largest finite double
  // of its sign, as one too small reads as zero: what is read here is always
  // written back as a number that reads the same.
  const double value = result.ec == std::errc() ? exact : approximate;
  if (std::isinf(value)) return std::copysign(std::numeric_limits<double>::max(), value);
  return value;
}

// Builds values like Boost's own parser, except that doubles are re-read from
// their text (exact_double).
class ValueBuilder {
 public:
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = String::max_size();
  static constexpr std::size_t max_string_size = String::max_size();

  ValueBuilder(unsigned char* scratch, std::size_t scratch_size, boost::json::storage_ptr storage)
      : stack_({}, scratch, scratch_size) {
    stack_.reset(std::move(storage));
  }

  Value release() { return stack_.release(); }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number_.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double approximate, std::string_view s, boost::system::error_code&) {
    stack_.push_double(exact_double(approximate, s, number_));
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  boost::json::value_stack stack_;
  std::string number_;
};

// The callbacks of Boost's parser that neither reader below needs.
struct IgnoredEvents {
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = String::max_size();
  static constexpr std::size_t max_string_size = String::max_size();

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }
};

// A long text is read twice. ValueBuilder keeps every value of an open array or object on a
// stack of its own and copies them into place once it closes, so while it reads a long array
// it holds the array about twice over. The first reading only counts the members of every
// array and object, in the order they open; the second builds each one at its final size and
// puts every value straight into its place. The counts cost 4 bytes per array or object.
//
// The first reading follows the text's structure alone (strings, brackets, commas, colons)
// and checks nothing, at a fraction of a full parse's cost: the second reading is the one
// that checks. Over any part of a text that is JSON both readings see the same arrays,
// objects and members, so no count falls short of what the second reading places before it
// finds a fault; should one all the same, the text is read again in one pass
// (PlacedBuilder::fell_short). An array's member is counted where a value starts after its
// "[" or a comma, an object's at a colon after a key, so a text that is not JSON is never
// counted more members than it has bytes for, and the tables reserved stay within
// value_budget.
class MemberCounter {
 public:
  explicit MemberCounter(std::vector<std::uint32_t>& counts) : counts_(counts) {}

  void count(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      const char c = *p++;
      switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
          continue;
        case ',':
          // An array's next value may start; an object's next key is still to come.
          if (!open_.empty()) open_.back().expecting = !open_.back().object;
          continue;
        case ':':
          if (!open_.empty() && open_.back().object && open_.back().expecting) {
            add_member();
            open_.back().expecting = false;
          }
          continue;
        case '[':
        case '{':
          value_starts();
          // Deeper text is refused by the second reading, which stops at that depth.
          if (open_.size() > kMaxDepth) return;
          // An array expects a value at once; an object a key, which its colon completes.
          open_.push_back({counts_.size(), c == '{', c == '['});
          counts_.push_back(0);
          continue;
        case ']':
        case '}':
          if (open_.empty()) return;
          open_.pop_back();
          continue;
        case '"':
          if (!open_.empty() && open_.back().object) {
            // A key, or an object's value: either way the colon after a key is what counts.
            open_.back().expecting = true;
          } else {
            value_starts();
          }
          p = skip_string(p, end);
          continue;
        default:  // a number or a literal: its first character is enough
          value_starts();
          continue;
      }
    }
  }

 private:
  struct Open {
    std::size_t count_at;  // its entry in counts_
    bool object;
    bool expecting;  // an array: a value may start; an object: a key was seen
  };

  void value_starts() {
    if (open_.empty() || open_.back().object || !open_.back().expecting) return;
    add_member();
    open_.back().expecting = false;
  }
  void add_member() {
    std::uint32_t& count = counts_[open_.back().count_at];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }

  // Past the closing quote of the string whose text starts at `p`: the next quote that no
  // odd run of backslashes escapes. Strings are most of a long text, so they are crossed
  // by memchr's wide steps rather than a byte at a time.
  static const char* skip_string(const char* p, const char* const end) {
    while (p != end) {
      const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
      if (quote == nullptr) return end;
      const char* run = quote;
      while (run != p && run[-1] == '\\') --run;
      if ((quote - run) % 2 == 0) return quote + 1;
      p = quote + 1;
    }
    return end;
  }

  std::vector<std::uint32_t>& counts_;
  std::vector<Open> open_;  // no deeper than kMaxDepth + 1
};

// The second reading: `counts` are the first one's, for the same text.
class PlacedBuilder : public IgnoredEvents {
 public:
  PlacedBuilder(const std::vector<std::uint32_t>& counts, boost::json::storage_ptr storage)
      : counts_(counts), root_(std::move(storage)) {}

  Value release() { return std::move(root_); }

  // Whether a count fell short of the members the text holds: the reading stopped there.
  [[nodiscard]] bool fell_short() const noexcept { return fell_short_; }

  bool on_object_begin(boost::system::error_code& ec) {
    Value* value = place(ec);
    if (value == nullptr || !next_count(ec)) return false;
    value->emplace_object().reserve(counts_[next_count_++]);
    open_.push_back(value);
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code& ec) {
    Value* value = place(ec);
    if (value == nullptr || !next_count(ec)) return false;
    value->emplace_array().reserve(counts_[next_count_++]);
    open_.push_back(value);
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    open_.pop_back();
    return true;
  }
  bool on_key_part(std::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s);
    return true;
  }
  bool on_string_part(std::string_view s, std::size_t, boost::system::error_code&) {
    text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, boost::system::error_code& ec) {
    Value* value = place(ec);
    if (value == nullptr) return false;
    String& string = value->emplace_string();
    if (text_.empty()) {
      string.assign(s);
    } else {
      text_.append(s);
      string.assign(text_);
      text_.clear();
    }
    return true;
  }
  bool on_number_part(std::string_view s, boost::system::error_code&) {
    number_.append(s);
    return true;
  }
  bool on_int64(std::int64_t i, std::string_view, boost::system::error_code& ec) {
    number_.clear();
    return put(i, ec);
  }
  bool on_uint64(std::uint64_t u, std::string_view, boost::system::error_code& ec) {
    number_.clear();
    return put(u, ec);
  }
  bool on_double(double approximate, std::string_view s, boost::system::error_code& ec) {
    return put(exact_double(approximate, s, number_), ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) { return put(b, ec); }
  bool on_null(boost::system::error_code& ec) { return put(nullptr, ec); }

 private:
  template <class Scalar>
  bool put(Scalar scalar, boost::system::error_code& ec) {
    Value* value = place(ec);
    if (value == nullptr) return false;
    *value = scalar;
    return true;
  }

  bool next_count(boost::system::error_code& ec) {
    if (next_count_ < counts_.size()) return true;
    return stop_short(ec);
  }

  bool stop_short(boost::system::error_code& ec) {
    fell_short_ = true;
    ec = boost::json::error::exception;
    return false;
  }

  // Where the next value goes, or null when its array or object has no room left.
  // Every array and object was reserved for all its members, so adding one never moves
  // the others, and the open ones stay where open_ points.
  Value* place(boost::system::error_code& ec) {
    if (open_.empty()) return &root_;
    Value& parent = *open_.back();
    if (Array* array = parent.if_array()) {
      if (array->size() == array->capacity()) {
        stop_short(ec);
        return nullptr;
      }
      return &array->emplace_back(nullptr);
    }
    Object& object = parent.get_object();
    // A full object takes no new key: emplace would move its members to a larger table.
    if (object.size() == object.capacity() && !object.contains(key_)) {
      stop_short(ec);
      return nullptr;
    }
    // Of repeated keys the last value wins, in the first one's place (as ValueBuilder does).
    auto [member, added] = object.emplace(key_, nullptr);
    key_.clear();
    if (!added) member->value() = nullptr;
    return &member->value();
  }

  const std::vector<std::uint32_t>& counts_;
  std::size_t next_count_ = 0;
  Value root_;
  std::vector<Value*> open_;  // no deeper than kMaxDepth
  std::string key_;
  std::string text_;
  std::string number_;
  bool fell_short_ = false;
};

[[noreturn]] void throw_parse_error(std::string_view text, std::size_t offset,
                                    const boost::system::error_code& ec) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // The input is never quoted: it may hold credentials.
  const std::string fault = ec == boost::json::error::too_deep
                                ? "nested more than " + std::to_string(kMaxDepth) + " levels deep"
                                : ec.message();
  throw ParseError("invalid JSON at line " + std::to_string(line) + " column " +
                   std::to_string(offset - line_start + 1) + " (char " + std::to_string(offset) + "): " + fault);
}

// What one reading gives: the value built (null for a handler that builds none), or where
// and why the text is not JSON.
struct Reading {
  // Built from the handler's value, never assigned: assigning a value kept in another
  // storage (the caller's arena) copies all of it into the default one.
  std::optional<Value> value;
  boost::system::error_code error;
  std::size_t consumed = 0;
};

// Reads `text` with a Handler made from `args`.
template <class Handler, class... Args>
Reading read(std::string_view text, Args&&... args) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<Handler> parser(options, std::forward<Args>(args)...);
  Reading reading;
  reading.consumed = parser.write_some(false, text.data(), text.size(), reading.error);
  if (!reading.error && reading.consumed < text.size()) reading.error = boost::json::error::extra_data;
  if (!reading.error) reading.value.emplace(parser.handler().release());
  return reading;
}

// Kept apart, each with its own frame: the parsers are large.
[[gnu::noinline]] Reading read_once(std::string_view text, boost::json::storage_ptr storage) {
  unsigned char scratch[4096];
  return read<ValueBuilder>(text, scratch, sizeof scratch, std::move(storage));
}

[[gnu::noinline]] Reading read_twice(std::string_view text, boost::json::storage_ptr storage) {
  std::vector<std::uint32_t> counts;
  MemberCounter(counts).count(text);
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::json::basic_parser<PlacedBuilder> parser(options, counts, storage);
  Reading reading;
  reading.consumed = parser.write_some(false, text.data(), text.size(), reading.error);
  if (parser.handler().fell_short()) return read_once(text, std::move(storage));
  if (!reading.error && reading.consumed < text.size()) reading.error = boost::json::error::extra_data;
  if (!reading.error) reading.value.emplace(parser.handler().release());
  return reading;
}

}  // namespace

std::string dump(const Value& value) { return write(value, Layout{}); }

void append_dump(std::string& out, const Value& value) {
  static const Layout layout;
  Writer(out, layout).write(value);
}

std::size_t string_literal_size(std::string_view text) noexcept {
  std::size_t size = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (kPlainUtf8[c]) {
        size += 1;
      } else {
        // As Writer::write_ascii_escape writes them.
        const bool short_escape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        size += short_escape ? 2 : 6;
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::decode(text.substr(i));
    size += d.valid ? d.length : 3;  // U+FFFD in place of what is not UTF-8
    i += d.length;
  }
  return size;
}

DumpSize dump_size(const Value& value) {
  DumpSize size{.text = 0, .quoted = 2};
  write_in_pieces(value, count_sizes, &size);
  return size;
}

void append_compact_as_string_text(std::string& out, std::string_view compact) {
  append_as_string_text(&out, compact);
}

void append_dump_quoted(std::string& out, const Value& value) {
  out.push_back('"');
  write_in_pieces(value, append_as_string_text, &out);
  out.push_back('"');
}

void append_dump_snake_case(std::string& out, const Value& value) {
  static const Layout layout{.snake_keys = true};
  Writer(out, layout).write(value);
}

void dump_in_pieces(const Value& value, bool snake_keys, TextPieces take, void* target) {
  static const Layout compact;
  static const Layout snake{.snake_keys = true};
  // Grown as the text comes: a short answer's piece stays short.
  std::string piece;
  piece.reserve(512);
  Writer(piece, snake_keys ? snake : compact, take, target).write(value);
}

std::string dump_python(const Value& value, const PythonStyle& style) {
  Layout layout;
  layout.ensure_ascii = style.ensure_ascii;
  layout.sort_keys = style.sort_keys;
  if (style.indent) {
    // Python indents by max(indent, 0) spaces and still breaks lines at 0.
    layout.indent = std::max(*style.indent, 0);
    layout.item_separator = ",";
  } else {
    layout.item_separator = ", ";
  }
  layout.key_separator = ": ";
  return write(value, layout);
}

std::string pretty(const Value& value) {
  Layout layout;
  layout.indent = 2;
  layout.key_separator = ": ";
  return write(value, layout);
}

Value parse(std::string_view text) { return parse(text, {}); }

Value parse(std::string_view text, boost::json::storage_ptr storage) {
  // Short texts are read once: holding their values twice for a moment costs little.
  constexpr std::size_t kReadOnce = 64 * 1024;
  Reading reading =
      text.size() <= kReadOnce ? read_once(text, std::move(storage)) : read_twice(text, std::move(storage));
  if (reading.error) throw_parse_error(text, reading.consumed, reading.error);
  return std::move(*reading.value);
}

}  // namespace vesk::json
