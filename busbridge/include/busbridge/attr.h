// One bus value: a table, an array, a string, raw bytes, an unsigned integer
// of 8, 16, 32 or 64 bits, a flag or a double. Signed integers are stored as
// the unsigned type of the same width and read back by reinterpreting the
// bits. Copies are deep.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qorv {
namespace busbridge {
namespace blob {

class attr;

namespace detail {
template <class T>
struct stored {
  using type = std::decay_t<T>;
};
template <>
struct stored<signed char> {
  using type = unsigned char;
};
template <>
struct stored<short> {
  using type = unsigned short;
};
template <>
struct stored<int> {
  using type = unsigned int;
};
template <>
struct stored<long long> {
  using type = unsigned long long;
};
template <class T>
using stored_t = typename stored<std::remove_cv_t<std::remove_reference_t<T>>>::type;

template <class T>
const std::type_info& type_of() {
  return typeid(T);
}
}  // namespace detail

class attr {
 public:
  using table = std::multimap<std::string, attr>;
  using array = std::list<attr>;

  attr() = default;
  attr(const attr& other) = default;
  attr(attr& other) : attr(static_cast<const attr&>(other)) {}
  attr(attr&& other) noexcept : holder_(std::move(other.holder_)), type_(other.type_) {
    other.holder_ = nullptr;
    other.type_ = nullptr;
  }
  attr& operator=(const attr& other) {
    std::function<void*()> copy = other.holder_;
    holder_.swap(copy);
    type_ = other.type_;
    return *this;
  }
  attr& operator=(attr&& other) noexcept {
    if (this != &other) {
      holder_ = std::move(other.holder_);
      type_ = other.type_;
      other.holder_ = nullptr;
      other.type_ = nullptr;
    }
    return *this;
  }

  void swap(attr& other) noexcept {
    holder_.swap(other.holder_);
    std::swap(type_, other.type_);
  }
  void reset() {
    holder_ = nullptr;
    type_ = nullptr;
  }
  bool has_value() const { return static_cast<bool>(holder_); }
  const std::type_info& type() const { return holder_ && type_ ? type_() : typeid(void); }

  // Stores value; signed integers as the unsigned type of their width.
  template <class T>
  void set(T&& value) {
    using S = detail::stored_t<T>;
    holder_ = [held = S(static_cast<S>(std::forward<T>(value)))]() mutable -> void* { return &held; };
    type_ = &detail::type_of<S>;
  }
  // A C string is held as std::string (a null pointer throws).
  void set(const char* text) { set(std::string(text)); }
  void set(char* text) { set(std::string(text)); }

  template <class T>
  T& get() {
    using S = detail::stored_t<T>;
    if (type() != typeid(S)) throw std::runtime_error(cast_error(typeid(S)));
    return *reinterpret_cast<T*>(static_cast<S*>(holder_()));
  }
  template <class T>
  const T& get() const {
    return const_cast<attr*>(this)->get<T>();
  }

 private:
  std::string cast_error(const std::type_info& asked) const;

  std::function<void*()> holder_;
  const std::type_info& (*type_)() = nullptr;
};

}  // namespace blob
}  // namespace busbridge
}  // namespace qorv
