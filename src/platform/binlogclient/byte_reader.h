#pragma once
// Bounds-checked little- and big-endian reads over a byte span. Every read
// fails (returns false) instead of running past the end; nothing throws.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace binlog::detail {

class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> bytes) : data_(bytes) {}

  size_t remaining() const { return data_.size() - pos_; }
  size_t position() const { return pos_; }
  bool empty() const { return pos_ == data_.size(); }
  std::span<const uint8_t> rest() const { return data_.subspan(pos_); }

  bool Skip(size_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
  }
  // n bytes as a view; fails without moving when fewer remain.
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (n > remaining()) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool String(size_t n, std::string& out) {
    std::span<const uint8_t> b;
    if (!Bytes(n, b)) return false;
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  bool U8(uint8_t& out) {
    if (remaining() < 1) return false;
    out = data_[pos_++];
    return true;
  }
  // Unsigned little-endian integer of n (0..8) bytes.
  bool LE(size_t n, uint64_t& out) {
    if (n > 8 || n > remaining()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out |= uint64_t{data_[pos_ + i]} << (8 * i);
    pos_ += n;
    return true;
  }
  // Unsigned big-endian integer of n (0..8) bytes.
  bool BE(size_t n, uint64_t& out) {
    if (n > 8 || n > remaining()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | data_[pos_ + i];
    pos_ += n;
    return true;
  }
  template <typename T>
  bool LEInt(T& out) {
    uint64_t v;
    if (!LE(sizeof(T), v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  // The protocol's length-encoded integer; the NULL marker 0xfb and the
  // reserved 0xff fail.
  bool Packed(uint64_t& out) {
    uint8_t first;
    if (!U8(first)) return false;
    if (first < 0xfb) {
      out = first;
      return true;
    }
    switch (first) {
      case 0xfc:
        return LE(2, out);
      case 0xfd:
        return LE(3, out);
      case 0xfe:
        return LE(8, out);
      default:
        return false;
    }
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace binlog::detail
