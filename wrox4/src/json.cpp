/*
 * Wraps either a JSON value (any) or a string-keyed map of JSON values (object) in a handle that
 * owns its content on the heap. Each kind converts to and from compact text through the JSON
 * library. Copies, moves and assignments act on the pointed-to content and never on the pointer,
 * so each handle keeps one content for its whole life.
 */
#include "wrox4/json.h"

#include "wrox4/json_content.h"

namespace qorv {
namespace wrox4_utils {
namespace json {
namespace type {

template <class C> base<C>::base() : content_(new C()) {}
template <class C> base<C>::base(const base& other) : content_(new C(*other.content_)) {}
// The source keeps a content of its own: the pointer is never null.
template <class C> base<C>::base(base&& other) : content_(new C(std::move(*other.content_))) {}
template <class C> base<C>::base(const C& content) : content_(new C(content)) {}
template <class C> base<C>::base(C&& content) : content_(new C(std::move(content))) {}
template <class C> base<C>::~base() { delete content_; }

template <class C> base<C>& base<C>::operator=(const C& content) {
  *content_ = content;
  return *this;
}
template <class C> base<C>& base<C>::operator=(C&& content) {
  *content_ = std::move(content);
  return *this;
}
// Assignment reuses the existing content instead of allocating. The check skips self-assignment,
// where the move version would read the content it is emptying.
template <class C> base<C>& base<C>::operator=(const base& other) {
  if (this != &other) *content_ = *other.content_;
  return *this;
}
template <class C> base<C>& base<C>::operator=(base&& other) {
  if (this != &other) *content_ = std::move(*other.content_);
  return *this;
}

template <class C> bool base<C>::operator==(const base& other) const { return *content_ == *other.content_; }
template <class C> bool base<C>::operator==(const C& other) const { return *content_ == other; }

// The member templates are defined only here, so these explicit instantiations are what let other
// translation units use the two bases.
template class base<content::any>;
template class base<content::object>;

// Parses first and assigns after, so a parse error throws the library's exception and leaves the
// held value unchanged.
void any::parse(const std::string& text) { **this = nlohmann::json::parse(text); }

std::string any::compose() const { return (**this)->dump(); }

void any::parse_bytes(const std::vector<uint8_t>& bytes) { **this = nlohmann::json::parse(bytes.begin(), bytes.end()); }

std::vector<uint8_t> any::compose_bytes() const {
  const std::string text = compose();
  return std::vector<uint8_t>(text.begin(), text.end());
}

void object::parse(const std::string& text) {
  // Converting to the map throws the library's type error when the text is valid JSON but not an
  // object.
  auto members = nlohmann::json::parse(text).get<std::map<std::string, nlohmann::json>>();
  **this = std::move(members);
}

std::string object::compose() const { return nlohmann::json(***this).dump(); }

void object::parse_bytes(const std::vector<uint8_t>& bytes) {
  auto members = nlohmann::json::parse(bytes.begin(), bytes.end()).get<std::map<std::string, nlohmann::json>>();
  **this = std::move(members);
}

std::vector<uint8_t> object::compose_bytes() const {
  const std::string text = compose();
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace type
}  // namespace json
}  // namespace wrox4_utils
}  // namespace qorv
