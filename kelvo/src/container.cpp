#include "kelvo/kelvo.h"
#include "part_impl.h"

namespace qorv {

kelvo::kelvo(const kelvo_part<kelvo_part_type::header>& h, const kelvo_part<kelvo_part_type::body>& b)
    : header(h), body(b) {}
kelvo::kelvo(kelvo_part<kelvo_part_type::header>&& h, kelvo_part<kelvo_part_type::body>&& b)
    : header(std::move(h)), body(std::move(b)) {}
kelvo::kelvo(const kelvo_part<kelvo_part_type::header>& h, kelvo_part<kelvo_part_type::body>&& b)
    : header(h), body(std::move(b)) {}
kelvo::kelvo(kelvo_part<kelvo_part_type::header>&& h, const kelvo_part<kelvo_part_type::body>& b)
    : header(std::move(h)), body(b) {}

bool kelvo::operator==(const kelvo& other) const { return header == other.header && body == other.body; }

void kelvo::compose_impl(std::vector<uint8_t>& out) const {
  // A failing body part must not leave a lone header part behind.
  const size_t old_size = out.size();
  // Room for both parts at once, where their sizes are known before
  // compressing: the header part's bytes then never move.
  using c = kelvo_part_payload::compression;
  if (header.get_compression() == c::none && body.get_compression() == c::none) {
    out.reserve(old_size + 2 * kelvo_part_ctx::impl::header::size + header.get_payload().size() +
                body.get_payload().size());
  }
  try {
    header.compose(out);
    body.compose(out);
  } catch (...) {
    out.resize(old_size);
    throw;
  }
}

unsigned kelvo::parse_impl(const std::vector<uint8_t>& in, unsigned pos) {
  // The header part is committed only when the body part has arrived too, so
  // an incomplete container can be retried from its start. An uncompressed
  // header part is fully checked by its 8 bytes, so it is parsed in place
  // once the body part is in; a compressed one may still fail to inflate,
  // and is parsed into a temporary first.
  kelvo_part_ctx::impl::header wire;
  const unsigned body_pos = kelvo_part_ctx::impl::check(in, pos, header.get_size_limit(), wire);
  if (body_pos == pos) return pos;
  if (wire.payload_compression == kelvo_part_ctx::impl::header::compression::none) {
    const unsigned end = body.parse(in, body_pos);
    if (end == body_pos) return pos;
    header.parse(in, pos);
    return end;
  }
  kelvo_part<kelvo_part_type::header> parsed_header;
  parsed_header.set_size_limit(header.get_size_limit());
  if (parsed_header.parse(in, pos) == pos) return pos;
  const unsigned end = body.parse(in, body_pos);
  if (end == body_pos) return pos;
  header = std::move(parsed_header);
  return end;
}

}  // namespace qorv
