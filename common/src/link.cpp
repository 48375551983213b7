#include "qorv/link.h"

#include <exception>
#include <stdexcept>

namespace qorv {

bool Link::IsLinked() const { return impl_ && impl_->IsLinked(); }

void Link::Unlink() {
  if (!IsLinked()) return;
  // Keep the registration alive while it unlinks: releasing it may drop the
  // last other owner of this Link.
  std::shared_ptr<Impl> impl = impl_;
  impl->Unlink();
  if (impl->IsLinked()) {
    throw std::logic_error("Failed to unlinke");
  }
}

ScopedLink& ScopedLink::operator=(ScopedLink&& other) {
  if (this != &other) {
    Unlink();
    impl_ = std::move(other.impl_);
    other.impl_.reset();
  }
  return *this;
}

ScopedLink& ScopedLink::operator=(Link&& other) {
  Unlink();
  Link::operator=(std::move(other));
  return *this;
}

ScopedLink& ScopedLink::operator=(Link const& other) {
  Unlink();
  Link::operator=(other);
  return *this;
}

ScopedLink::~ScopedLink() {
  try {
    Unlink();
  } catch (...) {
    std::terminate();
  }
}

}  // namespace qorv
