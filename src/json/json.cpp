#include "json/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace vesk::json {

std::string dump(const Value& value) { return boost::json::serialize(value); }

std::string dump_python(const Value& value, const PythonStyle&) { return boost::json::serialize(value); }

Value parse(std::string_view text) {
  boost::system::error_code ec;
  Value v = boost::json::parse(text, ec);
  if (ec) throw ParseError("invalid JSON: " + ec.message());
  return v;
}

}  // namespace vesk::json
