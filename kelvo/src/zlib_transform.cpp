#include "zlib_transform.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace qorv {

std::vector<uint8_t> zlib_transform(const std::vector<uint8_t>& input, bool deflate, int level,
                                    unsigned chunk, unsigned limit) {
  return zlib_transform(input.data(), input.size(), deflate, level, chunk, limit);
}

std::vector<uint8_t> zlib_transform(const uint8_t* input, size_t size, bool deflate, int level, unsigned chunk,
                                    unsigned limit) {
  // Built only for a failure: most calls succeed.
  const char* const prefix = deflate ? "Failed zlib::deflate" : "Failed zlib::inflate";
  if (size > limit) {
    throw std::runtime_error(std::string(prefix) + ": Input exceed the size limit");
  }

  z_stream stream{};
  int result = deflate ? deflateInit(&stream, level) : inflateInit(&stream);
  if (result != Z_OK) {
    std::string text = stream.msg ? stream.msg : "";
    throw std::runtime_error(std::string(prefix) + "Init [" + std::to_string(result) + "]: " + text);
  }

  std::vector<uint8_t> buffer(chunk);
  std::vector<uint8_t> output;
  // zlib does not write through next_in; the cast only satisfies its API.
  stream.next_in = const_cast<Bytef*>(input);
  stream.avail_in = static_cast<uInt>(size);
  do {
    stream.next_out = buffer.data();
    stream.avail_out = static_cast<uInt>(buffer.size());
    if (deflate) {
      result = ::deflate(&stream, stream.avail_in == 0 ? Z_FINISH : Z_NO_FLUSH);
    } else {
      result = ::inflate(&stream, Z_NO_FLUSH);
    }
    const size_t produced = buffer.size() - stream.avail_out;
    if (output.size() + produced > output.capacity()) {
      // Growth is capped at limit + chunk, the most the loop can collect, and
      // jumps to that cap once doubling would pass half of it, so that a bomb
      // never holds two near-full buffers while the vector moves.
      const size_t cap = static_cast<size_t>(limit) + chunk;
      size_t next = std::max(output.capacity() * 2, output.size() + produced);
      if (next > cap / 2) next = std::max(cap, output.size() + produced);
      output.reserve(next);
    }
    output.insert(output.end(), buffer.data(), buffer.data() + produced);
  } while (result == Z_OK && output.size() <= limit);

  // The message text lives in the stream state, which End frees.
  std::string text = stream.msg ? stream.msg : "";
  if (deflate) {
    deflateEnd(&stream);
  } else {
    inflateEnd(&stream);
  }

  if (output.size() > limit) {
    throw std::runtime_error(std::string(prefix) + ": Output exceed the size limit");
  }
  if (result != Z_STREAM_END) {
    throw std::runtime_error(std::string(prefix) + " [" + std::to_string(result) + "]: " + text);
  }
  return output;
}

}  // namespace qorv
