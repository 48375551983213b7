#pragma once
// Small records packed into fixed byte layouts and read back: a Struct is a
// list of fields registered in order, each field a Reference binding one
// member variable with its byte order.
//
//   struct Header : pack::Struct {
//     Header() { Register(std::make_shared<pack::Reference<endian::Type::Big, std::uint16_t>>(&seq));
//                EndRegistration(); }
//     std::uint16_t seq = 0;
//   };

#include <array>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "util/endian.h"

namespace qorv::pack {

class Packer {
public:
  virtual ~Packer() = default;
  // Appends the packed bytes to `out`.
  virtual void Pack(std::vector<std::uint8_t>& out) const = 0;
  // Reads from `in` at `pos`; returns the position after what was read.
  virtual std::size_t Unpack(std::vector<std::uint8_t> const& in, std::size_t pos) = 0;

  std::vector<std::uint8_t> Pack() const {
    std::vector<std::uint8_t> out;
    Pack(out);
    return out;
  }
};

class Struct : public Packer {
public:
  Struct() = default;
  // Fields point into the record they were registered by.
  Struct(Struct const&) = delete;
  Struct& operator=(Struct const&) = delete;

  using Packer::Pack;
  void Pack(std::vector<std::uint8_t>& out) const override {
    for (Packer const* field : fields_) field->Pack(out);
  }
  std::size_t Unpack(std::vector<std::uint8_t> const& in, std::size_t pos) override {
    for (Packer* field : fields_) pos = field->Unpack(in, pos);
    return pos;
  }

  // Field by field from a record of the same shape.
  void CopyFrom(Struct const& other) {
    if (other.fields_.size() != fields_.size()) {
      throw std::logic_error("Can't copy struct with invalid size [" + std::to_string(other.fields_.size()) +
                             "], expected [" + std::to_string(fields_.size()) + "]");
    }
    auto mine = fields_.begin();
    for (Packer const* theirs : other.fields_) {
      (*mine++)->Unpack(theirs->Pack(), 0);
    }
  }

protected:
  void Register(std::shared_ptr<Packer> field) {
    fields_.push_back(field.get());
    owned_.push_back(std::move(field));
  }
  // The caller keeps the field alive (e.g. a nested record member).
  void Register(Packer* field) { fields_.push_back(field); }
  void EndRegistration() {}

private:
  std::list<std::shared_ptr<Packer>> owned_;
  std::list<Packer*> fields_;
};

template <endian::Type T, typename V, typename = void, typename = void>
class Reference;

// An arithmetic field in byte order T.
template <endian::Type T, typename V>
class Reference<T, V, std::enable_if_t<std::is_arithmetic_v<V>>, void> : public Packer {
public:
  explicit Reference(V* value) : value_(value) {}

  using Packer::Pack;
  void Pack(std::vector<std::uint8_t>& out) const override {
    std::uint8_t bytes[sizeof(V)];
    endian::Copy(T, bytes, value_, sizeof(V));
    out.insert(out.end(), bytes, bytes + sizeof(V));
  }

  std::size_t Unpack(std::vector<std::uint8_t> const& in, std::size_t pos) override {
    static std::string const prefix = "Can't unpack arithmetic type [" + std::to_string(sizeof(V)) + "]: ";
    CheckRange(prefix, in, pos, sizeof(V));
    endian::Copy(T, value_, in.data() + pos, sizeof(V));
    return pos + sizeof(V);
  }

  static void CheckRange(std::string const& prefix, std::vector<std::uint8_t> const& in, std::size_t pos,
                         std::size_t size) {
    if (pos > in.size()) {
      throw std::runtime_error(prefix + "Possition [" + std::to_string(pos) + "] out of range [" +
                               std::to_string(in.size()) + "]");
    }
    if (pos + size > in.size()) {
      throw std::runtime_error(prefix + "Message too short [" + std::to_string(in.size() - pos) + "] at [" +
                               std::to_string(pos) + "]");
    }
  }

private:
  V* value_;
};

// A constant byte array: written as stored, verified when read (a magic value).
template <std::size_t N>
class Reference<endian::Type::Raw, std::array<std::uint8_t, N> const, void, void> : public Packer {
public:
  explicit Reference(std::array<std::uint8_t, N> const* value) : value_(value) {}

  using Packer::Pack;
  void Pack(std::vector<std::uint8_t>& out) const override { out.insert(out.end(), value_->begin(), value_->end()); }

  std::size_t Unpack(std::vector<std::uint8_t> const& in, std::size_t pos) override {
    static std::string const prefix = "Can't unpack array[" + std::to_string(N) + "]: ";
    Reference<endian::Type::Big, std::uint8_t>::CheckRange(prefix, in, pos, N);
    int const r = std::memcmp(value_->data(), in.data() + pos, N);
    if (r != 0) {
      throw std::runtime_error(prefix + "Const array[" + std::to_string(N) + "] mismatch [" + std::to_string(r) +
                               "] at [" + std::to_string(pos) + "]");
    }
    return pos + N;
  }

private:
  std::array<std::uint8_t, N> const* value_;
};

}  // namespace qorv::pack
