#pragma once
// The one UTF-8 check: it decides whether bytes may go as text or must go as
// binary, and where a log line needs a replacement character.

#include <cstddef>
#include <string_view>

namespace platform {

// Length of the UTF-8 sequence at bytes[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and code points past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view bytes, size_t i);
bool validUTF8(std::string_view bytes);

}  // namespace platform
