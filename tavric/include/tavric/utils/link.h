#pragma once
// The handle every registration of the library returns: a subscription, an
// installed handler or the result delivery of an asynchronous operation.
// Releasing a link withdraws the registration; destroying or overwriting a
// plain link leaves it in force. A scoped_link releases what it holds when it
// is destroyed or given another registration.

#include <utility>

#include "wrox4/link.h"

namespace qorv::tavric::utils {

struct link_traits {
  static const char* release_failure() { return "tavric failed to release link"; }
};

using link = links::basic_link<link_traits>;

class scoped_link : public links::basic_scoped_link<link_traits> {
  using base = links::basic_scoped_link<link_traits>;

 public:
  scoped_link() = default;
  scoped_link(link&& l) : base(std::move(l)) {}
  scoped_link(link const& l) : base(link(l)) {}
  scoped_link(scoped_link&& other) : base(std::move(static_cast<base&>(other))) {}
  scoped_link& operator=(link&& l) {
    base::operator=(std::move(l));
    return *this;
  }
  scoped_link& operator=(link const& l) {
    base::operator=(l);
    return *this;
  }
  scoped_link& operator=(scoped_link&& other) {
    base::operator=(std::move(static_cast<base&>(other)));
    return *this;
  }
};

}  // namespace qorv::tavric::utils
