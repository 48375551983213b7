// The small types that cross the boundary between libwrox4 and its owners:
// the event loop and timer the engine asks for reply timers, the link every
// registration returns, and the payload, error and optional values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kelvo/kelvo.h"
#include "wrox4/link.h"

namespace qorv {
namespace wrox4_utils {

// A one-shot timer of the owner's loop. The callback runs on the loop's
// thread, at most once per start; a new start or cancel abandons the earlier
// wait, and so does releasing the last pointer to the timer.
class timer {
 public:
  virtual ~timer() = default;
  virtual void set_handler(const std::function<void()>& handler) = 0;
  virtual void start(const std::chrono::seconds& after) = 0;
  virtual void cancel() = 0;
};

// The owner's event loop, as far as the engine needs it.
class event_loop {
 public:
  virtual ~event_loop() = default;
  virtual std::shared_ptr<timer> create_timer() = 0;
};

struct link_traits {
  static const char* release_failure() { return "wrox4 failed to release link"; }
};
// Handle of one registration (a handler, a waiting exchange). Destroying or
// overwriting a link leaves the registration in place; release() removes it.
using link = links::basic_link<link_traits>;
// A link that releases its registration when destroyed or reassigned.
using scoped_link = links::basic_scoped_link<link_traits>;

// A value that may be absent. Absent compression means "the engine's
// default"; absent reply messages mean the exchange ended without a reply.
template <class T>
class optional {
 public:
  optional() {}
  optional(const T& value) : empty_(false) { new (&value_) T(value); }
  optional(T&& value) : empty_(false) { new (&value_) T(std::move(value)); }
  optional(const optional& other) : empty_(other.empty_) {
    if (!empty_) new (&value_) T(other.value_);
  }
  optional(optional&& other) : empty_(other.empty_) {
    if (!empty_) new (&value_) T(std::move(other.value_));
  }
  optional& operator=(const optional& other) {
    if (this != &other) {
      reset();
      if (!other.empty_) {
        new (&value_) T(other.value_);
        empty_ = false;
      }
    }
    return *this;
  }
  optional& operator=(optional&& other) {
    if (this != &other) {
      reset();
      if (!other.empty_) {
        new (&value_) T(std::move(other.value_));
        empty_ = false;
      }
    }
    return *this;
  }
  ~optional() { reset(); }

  void reset() {
    if (!empty_) {
      value_.~T();
      empty_ = true;
    }
  }
  bool empty() const { return empty_; }
  explicit operator bool() const { return !empty_; }

  // Only valid while a value is held.
  T& get() & { return value_; }
  const T& get() const& { return value_; }
  T&& get() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  bool empty_ = true;
  union {
    T value_;
  };
};

// The body of a message: bytes and the format they are in.
class payload {
 public:
  using format = kelvo_part_payload::format;

  payload() = default;
  payload(std::vector<uint8_t>&& data) : data_(std::move(data)) {}
  payload(std::vector<uint8_t>&& data, format f) : data_(std::move(data)), format_(f) {}
  payload(const std::vector<uint8_t>& data) : data_(data) {}
  payload(const std::vector<uint8_t>& data, format f) : data_(data), format_(f) {}

  // A JSON value (anything with a compact dump()) as its text, format json.
  template <class J, class = std::enable_if_t<
                         std::is_same<decltype(std::declval<const J&>().dump()), std::string>::value>>
  payload(const J& value) : format_(format::json) {
    const std::string text = value.dump();
    data_.assign(text.begin(), text.end());
  }

  const std::vector<uint8_t>& get_data() const& { return data_; }
  std::vector<uint8_t>&& get_data() && { return std::move(data_); }
  std::vector<uint8_t> get_data() const&& { return data_; }
  void set_data(std::vector<uint8_t>&& data) { data_ = std::move(data); }
  void set_data(const std::vector<uint8_t>& data) { data_ = data; }
  format get_format() const { return format_; }
  void set_format(format f) { format_ = f; }

  bool operator==(const payload& other) const { return format_ == other.format_ && data_ == other.data_; }
  bool operator!=(const payload& other) const { return !(*this == other); }

 private:
  std::vector<uint8_t> data_;
  format format_ = format::raw;
};

// An error: a code, a text and the category the code belongs to (the type
// of its enum, or int for plain codes). Default-constructed it holds none.
class error {
 public:
  error() = default;
  error(int code, const std::string& text, const std::type_index& category)
      : empty_(false), code_(code), text_(text), category_(category) {}
  template <class E, class = std::enable_if_t<std::is_enum<E>::value>>
  error(E code, const std::string& text)
      : empty_(false), code_(static_cast<int>(code)), text_(text), category_(typeid(E)) {}

  void assign(int code, const std::string& text, const std::type_index& category) {
    empty_ = false;
    code_ = code;
    text_ = text;
    category_ = category;
  }
  void clear() {
    empty_ = true;
    code_ = 0;
    text_.clear();
    category_ = typeid(int);
  }

  bool empty() const { return empty_; }
  explicit operator bool() const { return !empty_; }
  int get_code() const { return code_; }
  const std::string& get_text() const { return text_; }
  const std::type_index& get_category() const { return category_; }

  bool operator==(int code) const { return !empty_ && code_ == code; }
  bool operator!=(int code) const { return !(*this == code); }
  // Held, of the enum's category, with that code.
  template <class E, class = std::enable_if_t<std::is_enum<E>::value>>
  bool operator==(E code) const {
    return !empty_ && category_ == std::type_index(typeid(E)) && code_ == static_cast<int>(code);
  }
  template <class E, class = std::enable_if_t<std::is_enum<E>::value>>
  bool operator!=(E code) const {
    return !(*this == code);
  }
  bool operator==(const error& other) const {
    return empty_ == other.empty_ && (empty_ || code_ == other.code_) && category_ == other.category_ &&
           text_ == other.text_;
  }
  bool operator!=(const error& other) const { return !(*this == other); }

 private:
  bool empty_ = true;
  int code_ = 0;
  std::string text_;
  std::type_index category_ = typeid(int);
};

namespace uuid {
// A random version-4 UUID in lowercase 8-4-4-4-12 text. One generator per
// process, used without a lock: call from one thread at a time.
std::string generate();
}  // namespace uuid

}  // namespace wrox4_utils

namespace wrox4_misc {

// Removes leading and trailing characters that belong to set.
void trim(std::string& text, const std::string& set);
std::string trim(const std::string& text, const std::string& set);

// Milliseconds since the epoch, the remainder dropped.
uint64_t get_timestamp(const std::chrono::system_clock::time_point& at);

// A link assembled from a fresh implementation; destroying it releases
// nothing.
template <class L>
class aggregate_adapter : public L {
 public:
  using L::L;
};

}  // namespace wrox4_misc

struct wrox4_version {
  // Patch, minor, major: the same record as the container library's.
  using version = kelvo_version::version;
  static version get();
  static std::string get_string();
};

}  // namespace qorv
