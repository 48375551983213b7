// The JSON values held by wrox4_utils::json::type::any and ::object.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "wrox4/json.h"

namespace qorv {
namespace wrox4_utils {
namespace json {
namespace content {

// Holds one T by value.
template <class T>
class base {
 public:
  // Builds the value through the member initializer below: a null JSON value for any, an empty map
  // for object.
  base() = default;
  base(const T& value) : value_(value) {}
  base(T&& value) : value_(std::move(value)) {}
  base(const base&) = default;
  base(base&&) = default;
  base& operator=(const base&) = default;
  base& operator=(base&&) = default;
  base& operator=(const T& value) {
    value_ = value;
    return *this;
  }
  base& operator=(T&& value) {
    value_ = std::move(value);
    return *this;
  }
  virtual ~base() = default;

  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  // On a temporary content, moves the held value out and returns it by value, so the result
  // outlives the temporary; the content keeps a moved-from value.
  T operator*() && { return std::move(value_); }

  // Equality is T's own equality of the held values, which for JSON compares by value.
  bool operator==(const base& other) const { return value_ == other.value_; }
  bool operator!=(const base& other) const { return !(*this == other); }
  bool operator==(const T& other) const { return value_ == other; }
  bool operator!=(const T& other) const { return !(*this == other); }

 private:
  T value_{};
};

class any : public base<nlohmann::json> {
 public:
  using base<nlohmann::json>::base;
  using base<nlohmann::json>::operator=;
  any() = default;
};

// A std::map keeps names unique and iterates them in ascending order, matching the member order
// json.h gives for object::compose.
class object : public base<std::map<std::string, nlohmann::json>> {
 public:
  using base<std::map<std::string, nlohmann::json>>::base;
  using base<std::map<std::string, nlohmann::json>>::operator=;
  object() = default;
};

}  // namespace content
}  // namespace json
}  // namespace wrox4_utils
}  // namespace qorv
