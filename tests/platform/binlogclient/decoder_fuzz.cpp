// libFuzzer target: the input is a run of events as a binlog file holds them
// (each giving its own length at header offset 9), decoded in order by one
// decoder so that format descriptions and table maps shape what follows,
// into one event reused as the client's queue slots are.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/binlogclient/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  binlog::EventDecoder decoder;
  binlog::Event event;
  size_t pos = 0;
  while (size - pos >= 19) {
    const uint8_t* h = data + pos;
    size_t len = h[9] | (h[10] << 8) | (h[11] << 16) | (static_cast<uint32_t>(h[12]) << 24);
    // A length that does not fit hands the decoder the rest as it stands.
    if (len < 19 || len > size - pos) len = size - pos;
    (void)decoder.DecodeInto(std::span<const uint8_t>(h, len), event, "fuzz");
    pos += len;
  }
  return 0;
}
