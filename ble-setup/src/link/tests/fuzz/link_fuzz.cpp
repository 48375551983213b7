// Fuzz harness of what a phone can send: the first byte picks the target.
//   0: one key-agreement message straight into the key agreement;
//   1: chunks (each a length byte and its bytes) into an unkeyed frame layer
//      that carries the key agreement on protocol 0 and a sink on 3;
//   2: chunks and CCCD/read requests into a link opened with the initial key.
//
//   clang: build the target setup_link_fuzz, then ./setup_link_fuzz -max_total_time=60 seeds/

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "../fake_port.h"
#include "link/ble_auth_proto.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits the input into chunks of a length byte and its bytes.
std::vector<Bytes> Chunks(std::uint8_t const* data, std::size_t size) {
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t const want = data[pos++];
    std::size_t const n = std::min(want, size - pos);
    out.emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t const mode = data[0] % 3;
  ++data, --size;
  if (mode == 0) {
    auto proto = std::make_shared<qorv::BleProtoBase>();
    qorv::BleAuthProto auth(proto, {}, false);
    try {
      auth.Input(Bytes(data, data + size));
    } catch (std::exception const&) {
    }
    while (!proto->IsOutputEmpty()) proto->Output();
  } else if (mode == 1) {
    auto proto = std::make_shared<qorv::BleProtoBase>();
    qorv::BleAuthProto auth(proto, {}, false);
    proto->RegisterProto(3, [](Bytes const&) {});
    proto->SetErrorHandler([](int, std::string const&) {});
    for (auto const& chunk : Chunks(data, size)) proto->Input(chunk);
    while (!proto->IsOutputEmpty()) proto->Output();
  } else {
    auto port = std::make_shared<qorv::testing::FakePort>();
    port->mtu = 23 + (size ? data[0] : 0);
    qorv::BleConnection link(port, {true, true}, "fuzz", [] {}, {});
    link.OnLinkState(qorv::BleConnection::LinkState::Opened);
    for (auto const& chunk : Chunks(data, size)) {
      std::size_t const offset = chunk.empty() ? 0 : chunk[0] % 4;
      switch (chunk.size() % 4) {
        case 0: link.Proto().OnReadCccdWrite(chunk.size() > 3 ? Bytes(chunk.begin(), chunk.begin() + 2) : chunk, offset); break;
        case 1: link.Proto().OnWriteCccdWrite(Bytes(chunk.begin() + 1, chunk.end()), offset); break;
        case 2: link.Proto().OnCharacteristicRead(offset); break;
        default: link.Proto().OnCharacteristicWrite(chunk); break;
      }
      while (!port->sent.empty()) port->Confirm();
    }
  }
  return 0;
}
