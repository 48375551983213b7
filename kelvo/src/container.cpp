#include "kelvo/kelvo.h"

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
  // an incomplete container can be retried from its start.
  kelvo_part<kelvo_part_type::header> parsed_header;
  parsed_header.set_size_limit(header.get_size_limit());
  const unsigned body_pos = parsed_header.parse(in, pos);
  if (body_pos == pos) return pos;
  const unsigned end = body.parse(in, body_pos);
  if (end == body_pos) return pos;
  header = std::move(parsed_header);
  return end;
}

}  // namespace qorv
