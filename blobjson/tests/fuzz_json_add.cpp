// JSON text -> blobmsg -> JSON text: adding never overruns the buffer, and
// whatever was added formats.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "blobjson/blobmsg_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  blob_buf b{};
  blob_buf_init(&b, 0);
  blobmsg_add_json_from_string(&b, text.c_str());
  for (int indent : {-1, 0, 3}) std::free(blobmsg_format_json_with_cb(b.head, true, nullptr, nullptr, indent));
  blob_buf_free(&b);
  return 0;
}
