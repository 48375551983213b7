// Owning wrappers of JSON values for message fields: type::any holds any
// value (a log record's "meta"), type::object a map of names to values (the
// "headers" of HTTP-style messages). The values themselves live in
// wrox4/json_content.h, so that users who only pass them along do not
// compile the JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorv {
namespace wrox4_utils {
namespace json {

namespace content {
class any;
class object;
}  // namespace content

namespace type {

// Owns one heap-allocated content, never null; copies are deep.
template <class C>
class base {
 public:
  base();
  base(const base& other);
  base(base&& other);
  base(const C& content);
  base(C&& content);
  virtual ~base();

  base& operator=(const C& content);
  base& operator=(C&& content);
  base& operator=(const base& other);
  base& operator=(base&& other);

  C* operator->() { return content_; }
  const C* operator->() const { return content_; }
  C& operator*() & { return *content_; }
  const C& operator*() const& { return *content_; }
  C&& operator*() && { return static_cast<C&&>(*content_); }
  const C&& operator*() const&& { return static_cast<const C&&>(*content_); }
  C& content() & { return *content_; }
  const C& content() const& { return *content_; }
  C&& content() && { return static_cast<C&&>(*content_); }
  const C&& content() const&& { return static_cast<const C&&>(*content_); }

  bool operator==(const base& other) const;
  bool operator!=(const base& other) const { return !(*this == other); }
  bool operator==(const C& other) const;
  bool operator!=(const C& other) const { return !(*this == other); }

 private:
  C* content_;
};

// Any JSON value; default null.
class any : public base<content::any> {
 public:
  using base<content::any>::base;
  using base<content::any>::operator=;
  any() = default;
  any(const any&) = default;
  any(any&&) = default;
  any& operator=(const any&) = default;
  any& operator=(any&&) = default;

  // Throws the JSON library's exception on malformed text and keeps the value.
  virtual void parse(const std::string& text);
  // Compact UTF-8 text; throws on strings that are not valid UTF-8.
  virtual std::string compose() const;
  virtual void parse_bytes(const std::vector<uint8_t>& bytes);
  virtual std::vector<uint8_t> compose_bytes() const;
};

// A JSON object as a map of names to values; default empty.
class object : public base<content::object> {
 public:
  using base<content::object>::base;
  using base<content::object>::operator=;
  object() = default;
  object(const object&) = default;
  object(object&&) = default;
  object& operator=(const object&) = default;
  object& operator=(object&&) = default;

  // Text that is valid JSON but not an object throws the JSON library's type
  // error; the members are replaced only when both steps succeeded.
  virtual void parse(const std::string& text);
  // Members in ascending order of their names.
  virtual std::string compose() const;
  virtual void parse_bytes(const std::vector<uint8_t>& bytes);
  virtual std::vector<uint8_t> compose_bytes() const;
};

extern template class base<content::any>;
extern template class base<content::object>;

}  // namespace type
}  // namespace json
}  // namespace wrox4_utils
}  // namespace qorv
