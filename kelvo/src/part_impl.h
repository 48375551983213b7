// The implementation behind kelvo_part_ctx: one part's state and its wire
// encoding. Internal to libkelvo (tests include it to reach the 8-byte part
// header record directly).
#pragma once

#include <cstdint>
#include <vector>

#include "kelvo/kelvo.h"

namespace qorv {

class kelvo_part_ctx::impl : public kelvo_serializer {
 public:
  // The 8-byte part header as it travels.
  class header : public kelvo_serializer {
   public:
    enum class type : uint8_t { header = 1, body = 2 };
    enum class format : uint8_t { json = 1, text = 2, raw = 3 };
    enum class compression : uint8_t { none = 0, zlib = 1 };
    static constexpr unsigned size = 8;

    type part_type = type::body;
    format payload_format = format::raw;
    compression payload_compression = compression::none;
    uint32_t length = 0;
    uint8_t reserved = 0;

    // Element readers: throw the unpack texts when the input is too short.
    static uint8_t unpack_u8(const std::vector<uint8_t>& in, size_t pos);
    static uint32_t unpack_u32_be(const std::vector<uint8_t>& in, size_t pos);

   protected:
    void compose_impl(std::vector<uint8_t>& out) const override;
    unsigned parse_impl(const std::vector<uint8_t>& in, unsigned pos) override;
  };

  kelvo_part_type part_type = kelvo_part_type::body;
  kelvo_part_payload::format payload_format = kelvo_part_payload::format::raw;
  kelvo_part_payload::compression payload_compression = kelvo_part_payload::compression::none;
  std::vector<uint8_t> payload;
  unsigned size_limit = kelvo_part_ctx::no_size_limit;

  void compose_impl(std::vector<uint8_t>& out) const override;
  unsigned parse_impl(const std::vector<uint8_t>& in, unsigned pos) override;

  // The checks of a parse, changing nothing: reads the part header at pos
  // into h and returns the position behind the part, or pos while it is
  // incomplete; throws the parse texts for a part that cannot be taken.
  static unsigned check(const std::vector<uint8_t>& in, unsigned pos, unsigned size_limit, header& h);
};

}  // namespace qorv
