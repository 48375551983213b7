// The registration handle shared by the message library and the bus library:
// a link refers to one registration (a handler, a waiting exchange, a
// request) through an implementation the registering side supplies. Each
// library instantiates it with its own release failure text.
#pragma once

#include <memory>
#include <stdexcept>
#include <utility>

namespace qorv {
namespace links {

// Traits: a type with `static const char* release_failure()`.
template <class Traits>
class basic_link {
 public:
  class impl {
   public:
    virtual ~impl() = default;
    virtual void release() = 0;
    virtual bool active() const = 0;
  };

  basic_link() = default;
  explicit basic_link(const std::shared_ptr<impl>& i) : impl_(i) {}
  basic_link(const basic_link&) = default;
  basic_link(basic_link&&) = default;
  basic_link& operator=(const basic_link&) = default;
  basic_link& operator=(basic_link&&) = default;
  virtual ~basic_link() = default;

  // Take or share another link's handle without releasing the current one.
  void assign(basic_link&& other) { impl_ = std::move(other.impl_); }
  void assign(const basic_link& other) { impl_ = other.impl_; }

  bool active() const { return impl_ && impl_->active(); }
  explicit operator bool() const { return active(); }

  // Throws std::logic_error when the registration outlives its release.
  void release() {
    if (!active()) return;
    impl_->release();
    if (active()) throw std::logic_error(Traits::release_failure());
  }

 protected:
  std::shared_ptr<impl> impl_;
};

// A link that releases its registration when destroyed or reassigned.
template <class Traits>
class basic_scoped_link : public basic_link<Traits> {
  using base = basic_link<Traits>;

 public:
  basic_scoped_link() = default;
  basic_scoped_link(base&& l) : base(std::move(l)) {}
  basic_scoped_link(basic_scoped_link&& other) : base(std::move(other)) {}
  basic_scoped_link(const basic_scoped_link&) = delete;
  basic_scoped_link& operator=(base&& l) {
    this->release();
    this->assign(std::move(l));
    return *this;
  }
  basic_scoped_link& operator=(basic_scoped_link&& other) {
    if (this != &other) {
      this->release();
      this->assign(std::move(other));
    }
    return *this;
  }
  basic_scoped_link& operator=(const base& l) {
    if (this != &l) {
      this->release();
      this->assign(l);
    }
    return *this;
  }
  basic_scoped_link& operator=(const basic_scoped_link&) = delete;
  // A release that fails here ends the process: a destructor cannot throw.
  ~basic_scoped_link() override { this->release(); }
};

}  // namespace links
}  // namespace qorv
