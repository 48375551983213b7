#include "busbridge/attr.h"

namespace qorv {
namespace busbridge {
namespace blob {

std::string attr::cast_error(const std::type_info& asked) const {
  return std::string("busbridge::blob::attr::get can't cast from ") + type().name() + " to " + asked.name();
}

}  // namespace blob
}  // namespace busbridge
}  // namespace qorv
