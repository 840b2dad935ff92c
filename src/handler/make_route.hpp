#pragma once
// Declaring a route from a typed lambda: parameter types come from the C++ parameter
// types (records, text, integers, lists ...), the result type from the return type, so
// a plugin writes
//
//   router.get("/user-info")(make_route(
//       "get_user_info", "Get the user's profile.",
//       [deps](const ExposedDefaultHeaders& headers, const UserInfoRequest& request) {
//         return helpers::user_info(deps.credentials_for(headers), request);
//       },
//       {param(kHeadersParam), param(kRequestParam)}));
//
// The lambda captures what it needs by value (the plugin's route dependencies),
// never `this`: a route may run after the object that registered it is gone.
// Its parameters are bound to the declarations by position; the shared names
// come from handler/param_names.hpp. So that the two cannot drift apart, one
// declaration per parameter is checked when the route is compiled, and when
// it is made (at start) the names that mean something are checked against
// the types they are bound to (see check_param_names).
//
// Arguments are matched by name. A typed object of exactly the parameter's type is used
// as it is; a validated record held as JSON values is decoded into a typed record; plain
// JSON is validated against the parameter's type (so "42" from a path becomes 42). A
// missing argument takes the parameter's default, or fails as a missing field (422).
// Route functions must be callable as const: they run on many workers at once.
// The arguments are the call's own: a record validated from the request body hands its
// JSON members (lists of maps, any values) to the typed record rather than copying
// them, and a parameter taken by value (or as T&&) gets the typed record moved in.

#include "handler/header.hpp"
#include "handler/response/response.hpp"
#include "handler/param_names.hpp"
#include "handler/route_handler.hpp"
#include "handler/route_result.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::handler {

struct ParamDecl {
  std::string name;
  // None: required.
  std::optional<json::Value> default_value;
  // Replaces the type derived from the C++ parameter (needed for record::DynamicRecord
  // parameters, which name their record type here).
  std::optional<record::Type> type;
};

[[nodiscard]] inline ParamDecl param(std::string name) { return {std::move(name), std::nullopt, std::nullopt}; }
// `param("page_size", 30)`, `param("cursor", nullptr)` (default null: not required).
[[nodiscard]] inline ParamDecl param(std::string name, json::Value default_value) {
  return {std::move(name), std::move(default_value), std::nullopt};
}

namespace route_detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  using Declared = std::tuple<A...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (C::*)(A...) const> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  using Declared = std::tuple<A...>;
};

// Whether `params` declarations cover the parameters of F one for one.
template <class F, std::size_t N>
inline constexpr bool declares_each_param = std::tuple_size_v<typename Signature<F>::Args> == N;

[[nodiscard]] inline std::string describe_type(const std::optional<record::Type>& type) {
  return type ? type->display_name() : std::string("an undeclared type");
}

// A record, or one of several (a union of records).
[[nodiscard]] inline bool is_body_record(const record::Type& type) {
  if (type.kind() == record::Kind::kRecord || type.kind() == record::Kind::kDataClass) return true;
  if (type.kind() != record::Kind::kUnion) return false;
  for (const record::Type& member : type.args()) {
    if (!is_body_record(member)) return false;
  }
  return true;
}

// A parameter bound by position to a declaration written for another one
// would be filled with what its name means: the caller's headers where a
// record was expected, a body record validated against the wrong schema.
// Refused when the route is made, naming the route and the parameter: a name
// given twice; "headers" or "http_headers" for anything but the caller's
// headers, or the caller's headers under another name (the serving side fills
// them by type, the listing shows them by name); "request" for anything but a
// record or a union of records (the body schema and the wait decorator look
// the record up by it).
inline void check_param_names(const std::string& route, const std::vector<Param>& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    const auto refuse = [&](const std::string& why) {
      throw std::logic_error("route '" + route + "': parameter " + std::to_string(i + 1) + " ('" + param.name +
                             "') " + why);
    };
    for (std::size_t earlier = 0; earlier < i; ++earlier) {
      if (params[earlier].name == param.name) refuse("is declared twice");
    }
    const bool named_headers = param.name == kHttpHeadersParam || param.name == kHeadersParam;
    if (named_headers && !is_headers_type(param.type)) {
      refuse("is named for the caller's headers but is bound to " + describe_type(param.type));
    }
    if (!named_headers && is_headers_type(param.type)) {
      refuse("is bound to the caller's headers but named neither '" + std::string(kHttpHeadersParam) + "' nor '" +
             std::string(kHeadersParam) + "'");
    }
    if (param.name == kRequestParam && (!param.type || !is_body_record(*param.type))) {
      refuse("is named for the body record but is bound to " + describe_type(param.type));
    }
  }
}

template <class T>
struct IsPair : std::false_type {};
template <class A, class B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <class T>
[[nodiscard]] record::Type param_type() {
  if constexpr (std::same_as<T, record::DynamicRecord>) {
    return record::Type::any();
  } else {
    return record::type_of<T>();
  }
}

template <class T>
[[nodiscard]] json::Value to_plain(const T& value) {
  if constexpr (std::same_as<T, json::Value>) {
    return value;
  } else if constexpr (std::same_as<T, json::Object> || std::same_as<T, json::Array>) {
    return json::Value(value);
  } else if constexpr (std::same_as<T, record::DynamicRecord>) {
    return value.to_json();
  } else {
    return record::Codec<T>::encode(value);
  }
}

template <class T>
[[nodiscard]] record::Type pair_part_type() {
  if constexpr (std::same_as<T, WebAnswer>) {
    return record::Type::opaque("Response");
  } else if constexpr (std::same_as<T, record::DynamicRecord>) {
    return record::Type::any();
  } else {
    return record::type_of<T>();
  }
}

template <class R>
[[nodiscard]] std::optional<record::Type> result_type() {
  if constexpr (std::is_void_v<R>) {
    return record::Type::null();
  } else if constexpr (std::same_as<R, RouteResult> || std::same_as<R, WebAnswer> || std::same_as<R, RedirectAnswer> ||
                       std::same_as<R, StreamingAnswer> || std::same_as<R, DataMeta>) {
    return std::nullopt;
  } else if constexpr (std::same_as<R, ApiResponse>) {
    return record::Type::record(ApiResponse::record_type().shared_from_this());
  } else if constexpr (IsPair<R>::value) {
    return record::Type::tuple({pair_part_type<typename R::first_type>(), pair_part_type<typename R::second_type>()});
  } else if constexpr (std::same_as<R, record::DynamicRecord>) {
    return record::Type::any();
  } else {
    return record::type_of<R>();
  }
}

template <class R>
[[nodiscard]] RouteResult to_result(R&& value) {
  using D = std::decay_t<R>;
  if constexpr (std::same_as<D, RouteResult> || std::same_as<D, ApiResponse> || std::same_as<D, WebAnswer> ||
                std::same_as<D, RedirectAnswer> || std::same_as<D, StreamingAnswer> || std::same_as<D, DataMeta>) {
    return RouteResult(std::forward<R>(value));
  } else if constexpr (IsPair<D>::value) {
    DataMeta pair;
    if constexpr (std::same_as<typename D::first_type, WebAnswer>) {
      pair.data = std::move(value.first);
    } else {
      pair.data = to_plain(value.first);
    }
    pair.meta = to_plain(value.second);
    return RouteResult(std::move(pair));
  } else if constexpr ((std::same_as<D, json::Value> || std::same_as<D, json::Object> || std::same_as<D, json::Array>) &&
                       !std::is_lvalue_reference_v<R>) {
    return RouteResult(json::Value(std::move(value)));  // the route's own answer: moved, not copied
  } else {
    return RouteResult(to_plain(value));
  }
}

[[noreturn]] inline void missing_argument(const std::string& route, const std::string& name) {
  throw record::ValidationError(route, {record::ErrorDetail{{name}, "Field required", "missing"}});
}

template <class T>
[[nodiscard]] T from_json_value(const json::Value& value, const Param& param) {
  if constexpr (std::same_as<T, json::Value>) {
    return value;
  } else if constexpr (std::same_as<T, record::DynamicRecord>) {
    if (!param.type || param.type->kind() != record::Kind::kRecord) {
      throw std::logic_error("parameter '" + param.name + "' needs a record type to validate against");
    }
    return record::validate(param.type->record(), value);
  } else if constexpr (record::TypedRecord<T>) {
    return record::from_json<T>(value);
  } else {
    const json::Value validated = record::validate_value(param.type.value_or(record::type_of<T>()), value);
    T out{};
    record::DecodeContext context;
    record::Codec<T>::decode(validated, out, context);
    return out;
  }
}

// The same from a value the arguments hand over: taken, not copied, where the type
// keeps it as it is.
template <class T>
[[nodiscard]] T take_json_value(json::Value&& value, const Param& param) {
  if constexpr (std::same_as<T, json::Value>) {
    return std::move(value);
  } else if constexpr (std::same_as<T, record::DynamicRecord>) {
    return from_json_value<T>(value, param);
  } else if constexpr (record::TypedRecord<T>) {
    record::DynamicRecord validated = record::validate(T::record_type(), std::move(value));
    T out{};
    record::take_into(validated, out);
    return out;
  } else {
    json::Value validated = record::validate_value(param.type.value_or(record::type_of<T>()), std::move(value));
    T out{};
    record::DecodeContext context;
    record::take_member(validated, out, context);
    return out;
  }
}

// One argument as the route function receives it: borrowed when the caller handed the
// exact type, converted otherwise (a validated record's values taken, not copied).
template <class T>
class ArgHolder {
 public:
  ArgHolder(RouteArgs& args, const Param& param, const std::string& route) {
    ArgValue* arg = args.find(param.name);
    if (arg == nullptr) {
      if (!param.default_value) missing_argument(route, param.name);
      owned_.emplace(from_json_value<T>(*param.default_value, param));
      return;
    }
    if (const T* typed = arg->get<T>()) {
      borrowed_ = typed;
      return;
    }
    if (record::DynamicRecord* dynamic = arg->dynamic_record()) {
      if constexpr (std::same_as<T, record::DynamicRecord>) {
        borrowed_ = dynamic;
        return;
      } else if constexpr (record::TypedRecord<T>) {
        // Filled where it is held rather than moved in and destroyed.
        record::take_into(*dynamic, owned_.emplace());
        return;
      } else if constexpr (std::same_as<T, json::Value>) {
        owned_.emplace(dynamic->to_json());
        return;
      }
    }
    if (json::Value* value = arg->json()) {
      owned_.emplace(take_json_value<T>(std::move(*value), param));
      return;
    }
    throw std::invalid_argument("argument '" + param.name + "' of route '" + route + "' is of the wrong kind");
  }

  [[nodiscard]] const T& get() const { return borrowed_ != nullptr ? *borrowed_ : *owned_; }
  // The argument for a function that keeps or changes it: a borrowed one is copied
  // first, as the caller keeps it.
  [[nodiscard]] T& own() {
    if (borrowed_ != nullptr) {
      owned_.emplace(*borrowed_);
      borrowed_ = nullptr;
    }
    return *owned_;
  }

 private:
  const T* borrowed_ = nullptr;
  std::optional<T> owned_;
};

// The arguments of one call, each made in its place, in declaration order (so
// the first bad argument is the one reported). A tuple would build each first
// and then move it in, and build them last to first.
template <class... T>
struct ArgHolders {
  ArgHolders(RouteArgs& /*args*/, const Param* /*params*/, const std::string& /*route*/) {}
};
template <class Head, class... Rest>
struct ArgHolders<Head, Rest...> {
  ArgHolders(RouteArgs& args, const Param* params, const std::string& route)
      : head(args, params[0], route), rest(args, params + 1, route) {}
  ArgHolders(const ArgHolders&) = delete;
  ArgHolders& operator=(const ArgHolders&) = delete;

  ArgHolder<Head> head;
  ArgHolders<Rest...> rest;
};

template <std::size_t I, class Head, class... Rest>
[[nodiscard]] auto& holder(ArgHolders<Head, Rest...>& holders) {
  if constexpr (I == 0) {
    return holders.head;
  } else {
    return holder<I - 1>(holders.rest);
  }
}

// The argument as the function declares it: read where it is held for `const T&`, handed
// over (moved) for a parameter by value or T&&, lent for T&.
template <class Declared, class T>
[[nodiscard]] decltype(auto) pass(ArgHolder<T>& held) {
  if constexpr (std::is_lvalue_reference_v<Declared> && std::is_const_v<std::remove_reference_t<Declared>>) {
    return held.get();
  } else if constexpr (std::is_lvalue_reference_v<Declared>) {
    return held.own();
  } else {
    return std::move(held.own());
  }
}

template <class T>
struct HoldersOf;
template <class... T>
struct HoldersOf<std::tuple<T...>> {
  using Type = ArgHolders<T...>;
};

template <class F, class Args, class Declared, std::size_t... I>
RouteHandlerPtr build_route(std::string name, std::string doc, F function, const ParamDecl* decls,
                            std::optional<record::Type> declared_result, std::index_sequence<I...>) {
  using Result = typename Signature<F>::Result;
  std::vector<Param> params;
  params.reserve(sizeof...(I));
  (params.push_back(Param{decls[I].name,
                          decls[I].type ? decls[I].type : std::optional(param_type<std::tuple_element_t<I, Args>>()),
                          decls[I].default_value}),
   ...);
  check_param_names(name, params);
  auto call = [function = std::move(function), params, name](RouteArgs& args) -> RouteResult {
    typename HoldersOf<Args>::Type holders(args, params.data(), name);
    (void)holders;
    if constexpr (std::is_void_v<Result>) {
      function(pass<std::tuple_element_t<I, Declared>>(holder<I>(holders))...);
      return RouteResult();
    } else {
      return to_result(function(pass<std::tuple_element_t<I, Declared>>(holder<I>(holders))...));
    }
  };
  auto result = declared_result ? std::move(declared_result) : route_detail::result_type<std::decay_t<Result>>();
  return std::make_shared<RouteHandler>(std::move(name), std::move(doc), std::move(params), std::move(result),
                                        std::move(call));
}

}  // namespace route_detail

// One ParamDecl per parameter of `function`, in order. `result_type` replaces the type
// derived from the return type (for routes that answer RouteResult or JSON).
template <class F, std::size_t N>
[[nodiscard]] RouteHandlerPtr make_route(std::string name, std::string doc, F function, const ParamDecl (&params)[N],
                                         std::optional<record::Type> result_type = std::nullopt) {
  using Args = typename route_detail::Signature<F>::Args;
  static_assert(route_detail::declares_each_param<F, N>, "declare one param() per parameter of the route function");
  using Declared = typename route_detail::Signature<F>::Declared;
  return route_detail::build_route<F, Args, Declared>(std::move(name), std::move(doc), std::move(function), params,
                                                      std::move(result_type), std::make_index_sequence<N>{});
}

// A route function without parameters.
template <class F>
[[nodiscard]] RouteHandlerPtr make_route(std::string name, std::string doc, F function,
                                         std::optional<record::Type> result_type = std::nullopt) {
  using Args = typename route_detail::Signature<F>::Args;
  static_assert(route_detail::declares_each_param<F, 0>, "declare the parameters with param()");
  using Declared = typename route_detail::Signature<F>::Declared;
  return route_detail::build_route<F, Args, Declared>(std::move(name), std::move(doc), std::move(function), nullptr,
                                                      std::move(result_type), std::index_sequence<>{});
}

}  // namespace vesk::handler
