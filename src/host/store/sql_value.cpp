#include "host/store/sql_value.hpp"

#include <charconv>

namespace vesk::host::store {

const Row::Value& Row::at(std::size_t column) const {
  if (column >= values_.size()) throw DatabaseError("result column " + std::to_string(column) + " does not exist");
  return values_[column];
}

Row::Value& Row::at(std::size_t column) {
  return const_cast<Value&>(static_cast<const Row&>(*this).at(column));
}

bool Row::is_null(std::size_t column) const { return std::holds_alternative<std::monostate>(at(column)); }

std::string Row::text(std::size_t column) const {
  if (const auto* s = std::get_if<std::string>(&at(column))) return *s;
  throw DatabaseError("result column " + std::to_string(column) + " is not text");
}

std::optional<std::string> Row::optional_text(std::size_t column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

std::string Row::take_text(std::size_t column) {
  if (auto* s = std::get_if<std::string>(&at(column))) return std::move(*s);
  throw DatabaseError("result column " + std::to_string(column) + " is not text");
}

std::optional<std::string> Row::take_optional_text(std::size_t column) {
  if (is_null(column)) return std::nullopt;
  return take_text(column);
}

std::int64_t Row::integer(std::size_t column) const {
  const Value& v = at(column);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    const auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), out);
    if (ec == std::errc() && end == s->data() + s->size()) return out;
  }
  throw DatabaseError("result column " + std::to_string(column) + " is not an integer");
}

}  // namespace vesk::host::store
