// A template whose body sits in an included source of its own (.tcc), as libraries do.
#pragma once
namespace vesk::github {
template <class Item>
void throttled(const Item& item);
}  // namespace vesk::github
#include "github/throttled.tcc"
