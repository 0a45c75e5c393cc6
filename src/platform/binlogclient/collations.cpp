#include "platform/binlogclient/collations.h"

namespace binlog::detail {

TextEncoding EncodingOfCharset(std::string_view charset) {
  if (charset == "utf8mb4" || charset == "utf8mb3" || charset == "utf8") return TextEncoding::kUtf8;
  if (charset == "binary") return TextEncoding::kBinary;
  if (charset.empty()) return TextEncoding::kUnknown;
  return TextEncoding::kOther;
}

namespace {

bool In(uint32_t id, uint32_t lo, uint32_t hi) { return id >= lo && id <= hi; }

TextEncoding BuiltinBase(uint32_t id) {
  // utf8mb3
  if (id == 33 || id == 83 || In(id, 192, 215) || id == 223 || In(id, 576, 578)) return TextEncoding::kUtf8;
  // utf8mb4
  if (id == 45 || id == 46 || In(id, 224, 247) || id == 255 || In(id, 608, 610)) return TextEncoding::kUtf8;
  if (id == 63) return TextEncoding::kBinary;
  // Single- and multi-byte character sets of the classic range (latin1, ascii,
  // gbk, gb2312, big5, cp1251, sjis, ...), and the ucs2/utf16/utf32 families.
  if (In(id, 1, 99) || In(id, 101, 124) || In(id, 128, 151) || id == 159 || In(id, 160, 183)) {
    return TextEncoding::kOther;
  }
  return TextEncoding::kUnknown;
}

}  // namespace

TextEncoding BuiltinEncodingOfCollation(uint32_t id) {
  // MariaDB's uca1400 collations: 2048.. utf8mb3, 2304.. utf8mb4.
  if (In(id, 2048, 2559)) return TextEncoding::kUtf8;
  // NO PAD variants sit 1024 above the collation they are made from.
  if (In(id, 1024, 2047)) return BuiltinBase(id - 1024);
  return BuiltinBase(id);
}

void CollationTable::Set(const std::unordered_map<uint16_t, std::string>& charsetByCollation) {
  byId_.clear();
  for (const auto& [id, charset] : charsetByCollation) byId_[id] = EncodingOfCharset(charset);
}

TextEncoding CollationTable::Encoding(uint32_t collation) const {
  if (auto it = byId_.find(collation); it != byId_.end()) return it->second;
  return BuiltinEncodingOfCollation(collation);
}

}  // namespace binlog::detail
