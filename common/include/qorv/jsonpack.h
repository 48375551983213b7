#pragma once
// Binding of C++ objects to JSON documents. A class derives from
// jsonpack::Object and registers each field under its key, with a flag saying
// whether the key is mandatory; it then packs to JSON, unpacks from JSON with
// errors that name the key path, checks its mandatory keys, and copies,
// compares and merges (RFC 7386) with objects of the same shape.
//
//   struct Server : jsonpack::Object {
//     Server() : Object({{"port", jsonpack::Ref(port), true}}) {}
//     unsigned short port = 0;
//   };
//
// Reference<T> is instantiated here for unsigned short, unsigned int,
// std::string and std::optional<std::string>; other types include
// "qorv/jsonpack_reference.h".

#include <exception>
#include <cstddef>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qorv::jsonpack {

// Anything that can be bound to a JSON value.
class Packer {
public:
  virtual ~Packer();

  // A fresh JSON value (null) filled by Pack.
  nlohmann::json ToJson() const;
  void Pack(nlohmann::json& json) const { DoPack(json); }
  void Unpack(nlohmann::json const& json) { DoUnpack(json); }

protected:
  virtual void DoPack(nlohmann::json& json) const = 0;
  // Throws on a value of the wrong kind.
  virtual void DoUnpack(nlohmann::json const& json) = 0;
};

// Binds one variable that the owner keeps alive.
template <typename T>
class Reference : public Packer {
public:
  explicit Reference(T& value) : value_(&value) {}

protected:
  void DoPack(nlohmann::json& json) const override;
  void DoUnpack(nlohmann::json const& json) override;

private:
  T* value_;
};

template <typename T>
std::shared_ptr<Reference<T>> Ref(T& value) {
  return std::make_shared<Reference<T>>(value);
}

// Converts with nlohmann's get and throws std::runtime_error
// "Can't unpack json value [...]: Conversion is not invariant" when the result
// does not convert back to the same JSON (1.5, -1 or 70000 for unsigned short).
// The target is written before the check.
template <typename T>
void UnpackValue(nlohmann::json const& json, T& value);

class Object : public Packer {
public:
  // An error with the path of keys that led to it, innermost first.
  class Exception : public std::exception {
  public:
    explicit Exception(std::string message);
    Exception(std::string message, std::string const& key);

    void AddKey(std::string const& key);
    char const* what() const noexcept override { return text_.c_str(); }

  private:
    void Rebuild();

    std::string message_;
    std::vector<std::string> path_;
    std::string text_;
  };

  // One registration: a nested object (a field of the owner) or a Reference
  // that the record keeps alive.
  struct Member {
    Member(std::string key, Packer* nested, bool mandatory);
    Member(std::string key, std::shared_ptr<Packer> reference, bool mandatory);

    std::string key;
    Packer* packer;
    bool mandatory;
    bool found = false;
    std::shared_ptr<Packer> owner;
  };

  Object();
  Object(std::initializer_list<Member> members);
  // Members point into the object that registered them; a copy would point
  // into the original.
  Object(Object const&) = delete;
  Object& operator=(Object const&) = delete;
  ~Object() override;

  // Throws std::runtime_error "Missing mandatory key(s) [a, b]" naming every
  // mandatory key not met by an Unpack so far.
  void CheckMandatory() const;

  // Whole-object operations between objects registered with the same keys in
  // the same order (std::logic_error otherwise).
  void Copy(Object const& other);
  bool Equals(Object const& other) const;
  bool IsNull() const;
  // Members that pack to null on the other side are left alone; the rest are
  // taken over (this side null) or merge-patched (RFC 7386).
  void Merge(Object const& other);

protected:
  void DoPack(nlohmann::json& json) const override;
  void DoUnpack(nlohmann::json const& json) override;

private:
  void CheckShape(Object const& other, char const* operation, char const* sizeOperation) const;

  std::vector<Member> members_;
};

// How deep JSON read from outside (files, clients) may nest. Copying,
// comparing and writing a value recurse once per level, so a deeper document
// would end the process on its stack instead of being refused.
constexpr std::size_t kMaxJsonDepth = 256;

// Reads one JSON value from the start of `in`; what follows it is not
// examined. Throws nlohmann's parse error for malformed text and
// TooDeep "JSON nests deeper than <max_depth> levels" as soon as an array
// or object opens below that depth.
nlohmann::json ReadJson(std::istream& in, std::size_t max_depth = kMaxJsonDepth);

// What ReadJson and ParseJson throw for a document nested past their limit:
// outside input that is refused, not text that is malformed.
class TooDeep : public std::runtime_error {
public:
  explicit TooDeep(std::size_t max_depth);
};

// Parses the whole of `text` as one JSON value (nothing but blanks may follow
// it), with the nesting limit of ReadJson.
nlohmann::json ParseJson(std::string const& text, std::size_t max_depth = kMaxJsonDepth);

// The levels of arrays and objects in `json` (0 for a scalar, 1 for [] or
// [1]), counted without recursion.
std::size_t Depth(nlohmann::json const& json);

extern template class Reference<unsigned short>;
extern template class Reference<unsigned int>;
extern template class Reference<std::string>;
extern template class Reference<std::optional<std::string>>;
extern template void UnpackValue(nlohmann::json const&, unsigned short&);
extern template void UnpackValue(nlohmann::json const&, unsigned int&);
extern template void UnpackValue(nlohmann::json const&, std::string&);

}  // namespace qorv::jsonpack
