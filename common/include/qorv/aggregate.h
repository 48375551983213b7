#pragma once
// Lets std::make_shared (which constructs with parentheses) build aggregates
// and other brace-initialised records in place.

#include <utility>

namespace qorv {

template <typename T>
struct AggregateAdapter : T {
  template <typename... Args>
  AggregateAdapter(Args&&... args) : T{std::forward<Args>(args)...} {}
};

}  // namespace qorv
