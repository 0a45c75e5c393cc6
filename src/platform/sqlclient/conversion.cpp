/*
 * Turns one column value, received as text, into the type the caller's destination asks for.
 * Convert is the way in: an untyped destination accepts NULL and lets the column's type pick the
 * variant alternative, while the typed ones refuse NULL and parse the text themselves. The helpers
 * share no state, and an empty return means success.
 */
#include "platform/sqlclient/conversion.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace sql::detail {
namespace {

// Decimal text of a whole number: an optional sign, then digits only.
template <typename Int>
bool ParseWhole(std::string_view text, Int* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over here.
  if (first != last && *first == '+') ++first;
  auto [end, ec] = std::from_chars(first, last, *out);
  // Stopping before the end counts as failure, so "12.5" is refused instead of read as 12.
  return ec == std::errc() && end == last && first != last;
}

std::optional<std::string> ToInt64(std::string_view text, int64_t* out) {
  if (ParseWhole(text, out)) return std::nullopt;
  return fmt::format("converting \"{}\" to int64: invalid syntax or value out of range", text);
}

std::optional<std::string> ToUInt32(std::string_view text, uint32_t* out) {
  int64_t wide;
  // Going through 64 bits lets -1 and 4294967296 parse and then fail the range check instead of
  // wrapping.
  if (ParseWhole(text, &wide) && wide >= 0 && wide <= std::numeric_limits<uint32_t>::max()) {
    *out = static_cast<uint32_t>(wide);
    return std::nullopt;
  }
  return fmt::format("converting \"{}\" to uint32: invalid syntax or value out of range", text);
}

template <typename Number>
std::optional<std::string> ParsedInto(std::string_view text, Value* out) {
  // Parsed into a local so that a failure leaves the caller's Value as it was.
  Number n{};
  if (!ParseWhole(text, &n)) return fmt::format("converting \"{}\" to an integer: invalid value", text);
  *out = n;
  return std::nullopt;
}

std::optional<std::string> ToUntyped(std::string_view text, const MYSQL_FIELD& field, Value* out) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_YEAR:
      return ParsedInto<int64_t>(text, out);
    case MYSQL_TYPE_LONGLONG:
      // BIGINT UNSIGNED reaches 18446744073709551615, beyond int64_t; the narrower types above fit
      // int64_t even when unsigned.
      if (field.flags & UNSIGNED_FLAG) return ParsedInto<uint64_t>(text, out);
      return ParsedInto<int64_t>(text, out);
    case MYSQL_TYPE_FLOAT:
      // strtof needs a terminated buffer; the row's bytes are not.
      *out = std::strtof(std::string(text).c_str(), nullptr);
      return std::nullopt;
    case MYSQL_TYPE_DOUBLE:
      *out = std::strtod(std::string(text).c_str(), nullptr);
      return std::nullopt;
    default:
      *out = std::string(text);
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> Convert(std::optional<std::string_view> value, const MYSQL_FIELD& field, const Dest& dest) {
  if (dest.kind() == Dest::Kind::kUntyped) {
    auto* out = static_cast<Value*>(dest.ptr());
    if (!value) {
      *out = std::monostate{};
      return std::nullopt;
    }
    return ToUntyped(*value, field, out);
  }
  if (!value) {
    // Indexed by Dest::Kind, so the order must match the enum; kUntyped has already returned
    // above.
    static constexpr const char* kNames[] = {"string", "int64", "uint32"};
    return fmt::format("converting NULL to {} is unsupported", kNames[static_cast<int>(dest.kind())]);
  }
  switch (dest.kind()) {
    case Dest::Kind::kText:
      static_cast<std::string*>(dest.ptr())->assign(value->data(), value->size());
      return std::nullopt;
    case Dest::Kind::kInt64:
      return ToInt64(*value, static_cast<int64_t*>(dest.ptr()));
    case Dest::Kind::kUInt32:
      return ToUInt32(*value, static_cast<uint32_t*>(dest.ptr()));
    case Dest::Kind::kUntyped:
      break;
  }
  return std::nullopt;
}

}  // namespace sql::detail
