#pragma once
// Thinning an answer by the caller's custom field filters.

#include "filter/filters.hpp"
#include "json/json.hpp"

#include <span>

namespace vesk::filter {

// Applies `filters` to answer data and gives the result; `items` is taken by value, so a
// caller that keeps its data passes a copy and sees it unchanged whatever happens.
//  - No filters, or data that is neither an array nor an object: `items` unchanged.
//  - Root filters (non-empty `root_path`) run first, grouped by path in order of first
//    appearance: the arrays their path ends at, inside each item (or inside the single
//    object), keep only the object elements that pass every filter of the group. Arrays
//    met in the middle of a path fan the walk out into their object elements. A path that
//    cannot be followed changes nothing; no answer item is ever removed here.
//  - Regular filters then keep the array items that pass all of them, in order. A single
//    object is never judged by them. An array holding anything but objects is returned
//    as it stood before this step.
// The invalid-value error of a filter (host::BadRequestException) ends the call.
[[nodiscard]] json::Value filter_items_by_custom_fields(json::Value items, std::span<const CustomFieldFilter> filters);

}  // namespace vesk::filter
