// Arbitrary bytes as a message container: the readers of both libraries
// stay inside it and fail only with their documented exceptions.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <typeindex>
#include <vector>

#include "blobjson/blobmsg_json.h"
#include "busbridge/blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The transport guarantees the container's length fits what arrived.
  std::vector<unsigned char> msg(data, data + size);
  const size_t len = blob_raw_len(reinterpret_cast<blob_attr*>(msg.data()));
  if (len < 4 || len > size) return 0;
  msg.resize(len);
  auto* message = reinterpret_cast<blob_attr*>(msg.data());
  using namespace qorv::busbridge::blob;
  try {
    utils::to_table(message);
  } catch (const std::runtime_error&) {
  }
  try {
    utils::to_array(message);
  } catch (const std::runtime_error&) {
  }
  try {
    const std::multimap<std::string, std::type_index> policy = {
        {"a", typeid(unsigned int)}, {"b", typeid(bool)}, {"c", typeid(std::vector<unsigned char>)},
        {"t", typeid(std::multimap<std::string, attr>)}, {"s", typeid(std::string)}};
    utils::to_table(message, policy);
  } catch (const std::runtime_error&) {
  }
  std::free(blobmsg_format_json_with_cb(message, true, nullptr, nullptr, 0));
  std::free(blobmsg_format_json_value_with_cb(message, nullptr, nullptr, -1));
  return 0;
}
