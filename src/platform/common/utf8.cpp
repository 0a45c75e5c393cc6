/*
 * Checks UTF-8 by looking at the lead byte and then at its continuation bytes. The whole-string
 * check steps from sequence to sequence and fails at the first length of 0.
 */
#include "platform/common/utf8.h"

namespace platform {

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (b < 0x80) return 1;
  // Leads C0 and C1 could only start overlong forms, so they fall through to 0.
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b == 0xE0 && at(1) < 0xA0) return 0;
    // ED A0 80 would decode to U+D800, the first surrogate.
    if (b == 0xED && at(1) >= 0xA0) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b == 0xF0 && at(1) < 0x90) return 0;
    // F4 90 80 80 would be U+110000.
    if (b == 0xF4 && at(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

bool validUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = Utf8SequenceLength(bytes, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace platform
