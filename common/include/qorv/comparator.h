#pragma once
// Bases of the value types: a type defines equality (and order) once as
// virtual operations and gets every relational operator from them, so values
// can sit in ordered sets and maps.

namespace qorv {

template <typename T>
class EqualityChecker {
public:
  virtual ~EqualityChecker() = default;
  virtual bool Equal(T const& other) const = 0;

  friend bool operator==(T const& a, T const& b) { return a.Equal(b); }
  friend bool operator!=(T const& a, T const& b) { return !a.Equal(b); }

protected:
  EqualityChecker() = default;
  EqualityChecker(EqualityChecker const&) = default;
  EqualityChecker& operator=(EqualityChecker const&) = default;
};

template <typename T>
class Comparator {
public:
  virtual ~Comparator() = default;
  virtual bool Equal(T const& other) const = 0;
  virtual bool Less(T const& other) const = 0;

  friend bool operator==(T const& a, T const& b) { return a.Equal(b); }
  friend bool operator!=(T const& a, T const& b) { return !a.Equal(b); }
  friend bool operator<(T const& a, T const& b) { return a.Less(b); }
  friend bool operator<=(T const& a, T const& b) { return a.Less(b) || a.Equal(b); }
  friend bool operator>(T const& a, T const& b) { return b.Less(a); }
  friend bool operator>=(T const& a, T const& b) { return b.Less(a) || a.Equal(b); }

protected:
  Comparator() = default;
  Comparator(Comparator const&) = default;
  Comparator& operator=(Comparator const&) = default;
};

}  // namespace qorv
