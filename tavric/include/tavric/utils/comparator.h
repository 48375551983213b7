#pragma once
// Base of the library's value types: a type defines equality and order once,
// as is_equal and is_less, and gets every relational operator from them, so
// values serve as keys of ordered maps and sets.

namespace qorv::tavric::utils {

template <typename T>
class comparator {
public:
  virtual ~comparator() = default;
  virtual bool is_equal(T const& other) const = 0;
  virtual bool is_less(T const& other) const = 0;

  friend bool operator==(T const& a, T const& b) { return a.is_equal(b); }
  friend bool operator!=(T const& a, T const& b) { return !a.is_equal(b); }
  friend bool operator<(T const& a, T const& b) { return a.is_less(b); }
  friend bool operator<=(T const& a, T const& b) { return a.is_less(b) || a.is_equal(b); }
  friend bool operator>(T const& a, T const& b) { return b.is_less(a); }
  friend bool operator>=(T const& a, T const& b) { return !a.is_less(b); }

protected:
  comparator() = default;
  comparator(comparator const&) = default;
  comparator& operator=(comparator const&) = default;
};

}  // namespace qorv::tavric::utils
