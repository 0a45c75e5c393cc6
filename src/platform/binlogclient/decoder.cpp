/*
 * Turns the raw bytes of binlog events into typed event bodies, one event per call. Decode reads
 * the common header, cuts off the checksum trailer where there is one and hands the rest to a
 * decoder for the event's type; types without a decoder get an empty body. Events must come in
 * stream order, because later ones lean on state left by earlier ones: a format description sets
 * header sizes and checksum use, and a table map supplies the column types without which a rows
 * event cannot be read. Failures come back as errors that name the position the caller passed in.
 */
#include "platform/binlogclient/decoder.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <string_view>
#include <utility>

#include "platform/binlogclient/byte_reader.h"
#include "platform/binlogclient/collations.h"
#include "platform/binlogclient/row_decoder.h"

namespace binlog {

using detail::ByteReader;
using platform::Error;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

constexpr size_t kHeaderSize = 19;
constexpr size_t kChecksumSize = 4;
constexpr uint16_t kArtificialFlag = 0x20;

// Optional metadata fields of TABLE_MAP_EVENT.
enum OptionalMeta : uint8_t {
  // These values are the field codes on the wire, so they must not be renumbered. Fields without a
  // case in ApplyOptionalMeta are stepped over by their length.
  kSignedness = 1,
  kDefaultCharset = 2,
  kColumnCharset = 3,
  kColumnName = 4,
  kSetStrValue = 5,
  kEnumStrValue = 6,
  kGeometryType = 7,
  kSimplePrimaryKey = 8,
  kPrimaryKeyWithPrefix = 9,
  kEnumAndSetDefaultCharset = 10,
  kEnumAndSetColumnCharset = 11,
};

// Status variables of QUERY_EVENT.
enum QueryStatus : uint8_t {
  // Wire codes as well. Unlike the optional metadata above, these variables carry no common
  // length, so ReadQueryStatus has to know the size of each kind to find the next one.
  kFlags2 = 0,
  kSqlMode = 1,
  kCatalog = 2,
  kAutoIncrement = 3,
  kCharset = 4,
  kTimeZone = 5,
  kCatalogNz = 6,
  kLcTimeNames = 7,
  kCharsetDatabase = 8,
  kTableMapForUpdate = 9,
  kMasterDataWritten = 10,
  kInvoker = 11,
  kUpdatedDbNames = 12,
  kMicroseconds = 13,
  kExplicitDefaultsForTimestamp = 16,
  kDdlLoggedWithXid = 17,
  kDefaultCollationForUtf8mb4 = 18,
  kSqlRequirePrimaryKey = 19,
  kDefaultTableEncryption = 20,
  kHrNow = 128,
  kXid = 129,
  kGtidFlags3 = 130,
};
// An updated-databases count that lists no names.
constexpr uint8_t kOverMaxDbs = 254;
// Longest XA gtrid and bqual.
constexpr size_t kMaxXidPart = 64;

const char* EventName(uint8_t type) {
  switch (type) {
    case kGtidEvent: return "gtid event";
    case kXaPrepareLogEvent: return "xa prepare event";
    case kQueryEvent: return "query event";
    case kQueryCompressedEvent: return "compressed query event";
    case kRotateEvent: return "rotate event";
    case kFormatDescriptionEvent: return "format description event";
    case kXidEvent: return "xid event";
    case kTableMapEvent: return "table map event";
    case kWriteRowsEventV0: case kUpdateRowsEventV0: case kDeleteRowsEventV0:
    case kWriteRowsEventV1: case kUpdateRowsEventV1: case kDeleteRowsEventV1:
    case kWriteRowsEventV2: case kUpdateRowsEventV2: case kDeleteRowsEventV2:
    case kPartialUpdateRowsEvent:
    case kWriteRowsCompressedEventV1: case kUpdateRowsCompressedEventV1: case kDeleteRowsCompressedEventV1:
    case kWriteRowsCompressedEvent: case kUpdateRowsCompressedEvent: case kDeleteRowsCompressedEvent:
      return "rows event";
    default: return "event";
  }
}

// What an error text says of the event it happened in.
struct Where {
  // A view of the caller's text, so a Where must not outlive the Decode call it was made for.
  std::string_view where;
  uint8_t type;

  Error Fail(std::string_view what, std::string_view detail) const {
    return Error(fmt::format("{} {} at {} (type {}): {}", what, EventName(type), where.empty() ? "?" : where, type,
                             detail));
  }
  Error Truncated(std::string_view detail) const { return Fail("truncated", detail); }
  Error Bad(std::string_view detail) const { return Fail("malformed", detail); }
};

// The range tests here and in the next helpers rest on the numeric order of the type codes: a new
// code placed inside a range would be taken for a rows event.
bool IsRowsEvent(uint8_t t) {
  return (t >= kWriteRowsEventV0 && t <= kDeleteRowsEventV1) || (t >= kWriteRowsEventV2 && t <= kDeleteRowsEventV2) ||
         t == kPartialUpdateRowsEvent || (t >= kWriteRowsCompressedEventV1 && t <= kDeleteRowsCompressedEvent);
}
// Tells which rows events carry a length-prefixed block between the flags and the column count.
// The V0 and V1 kinds, compressed V1 included, go straight on to the column count.
bool HasExtraData(uint8_t t) {
  return (t >= kWriteRowsEventV2 && t <= kDeleteRowsEventV2) || t == kPartialUpdateRowsEvent ||
         (t >= kWriteRowsCompressedEvent && t <= kDeleteRowsCompressedEvent);
}
bool IsCompressedRows(uint8_t t) { return t >= kWriteRowsCompressedEventV1 && t <= kDeleteRowsCompressedEvent; }
// Anything not listed counts as a write, so this is meaningful only for a type that IsRowsEvent
// has accepted.
RowsKind KindOf(uint8_t t) {
  switch (t) {
    case kUpdateRowsEventV0: case kUpdateRowsEventV1: case kUpdateRowsEventV2: case kPartialUpdateRowsEvent:
    case kUpdateRowsCompressedEventV1: case kUpdateRowsCompressedEvent:
      return RowsKind::kUpdate;
    case kDeleteRowsEventV0: case kDeleteRowsEventV1: case kDeleteRowsEventV2:
    case kDeleteRowsCompressedEventV1: case kDeleteRowsCompressedEvent:
      return RowsKind::kDelete;
    default:
      return RowsKind::kWrite;
  }
}

// Checks whether the last four bytes are the little-endian CRC32 of all bytes before them. Decode
// uses the answer to learn whether a rotate event has a trailer at all, so false means "no
// trailer", not an error.
bool CrcTrailerMatches(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize + kChecksumSize) return false;
  const size_t n = bytes.size() - kChecksumSize;
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes.data(), static_cast<uInt>(n));
  // The top byte is widened to unsigned before its shift, since shifting a promoted int by 24
  // could reach the sign bit.
  const uint32_t stored = bytes[n] | (bytes[n + 1] << 8) | (bytes[n + 2] << 16) | (uint32_t{bytes[n + 3]} << 24);
  return static_cast<uint32_t>(crc) == stored;
}

// MariaDB's compressed payload: 0x80 | size of the length, the uncompressed
// length big-endian in that many bytes, then a zlib stream.
Result<std::string> Uncompress(std::span<const uint8_t> data) {
  ByteReader r(data);
  uint8_t first;
  if (!r.U8(first)) return Error("empty compressed data");
  if ((first & 0xe0) != 0x80) return Error(fmt::format("bad compression header byte 0x{:02x}", first));
  // The low three bits give the size of the length field. For example the bytes 82 01 00 mean two
  // length bytes and 256 bytes of uncompressed data.
  const size_t lenBytes = first & 0x07;
  uint64_t len;
  if (lenBytes < 1 || lenBytes > 4 || !r.BE(lenBytes, len)) return Error("bad compressed length");
  // zlib cannot expand more than about 1032 times: a larger claim is corrupt,
  // and the bound keeps a forged length from allocating without limit.
  if (len > r.remaining() * 1040 + 64) return Error(fmt::format("compressed length {} is implausible", len));
  // The buffer has exactly the announced size. A longer stream makes uncompress report an error,
  // and a shorter one is caught by comparing outLen with len below.
  std::string out(len, '\0');
  uLongf outLen = static_cast<uLongf>(len);
  const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &outLen, r.rest().data(),
                            static_cast<uLong>(r.remaining()));
  if (rc != Z_OK) return Error(fmt::format("zlib error {}", rc));
  if (outLen != len) return Error(fmt::format("uncompressed {} bytes, expected {}", outLen, len));
  return out;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// What must survive from one event to the next: the layout given by the last format description,
// the table maps by id, and the collation list. The tables, idByName and lastTable members
// describe one cache and have to be changed together, which is what the Forget and Name methods
// are for.
struct EventDecoder::State {
  bool haveFormat = false;
  bool checksum = false;
  size_t headerLength = kHeaderSize;
  std::vector<uint8_t> postHeaderLength;  // by event type - 1
  // A primary writes the same TABLE_MAP_EVENT before every statement on a
  // table: its bytes are kept to hand out the decoded map again.
  struct KnownTable {
    std::shared_ptr<const TableMap> map;
    std::vector<uint8_t> body;
  };
  // Other code here depends on this being a node-based map: pointers to entries stay valid when it
  // grows, and only erasing the entry itself or clearing the map ends them.
  std::unordered_map<uint64_t, KnownTable> tables;
  // The current table id of each schema.table ("schema\0table").
  std::unordered_map<std::string, uint64_t> idByName;
  // Not a hard cap: the cache may grow past it within a transaction and is checked only at the
  // next boundary.
  size_t tableMapLimit = kDefaultTableMapLimit;
  // The table of the last lookup: a transaction's events mostly name one.
  uint64_t lastTableId = 0;
  // Points into tables, or is null. Whatever erases an entry must clear this if it points there,
  // or FindTable would hand out a dangling pointer.
  KnownTable* lastTable = nullptr;

  // Returns null for an unknown id and leaves the remembered lookup as it was, so a miss is never
  // cached.
  KnownTable* FindTable(uint64_t id) {
    if (lastTable && lastTableId == id) return lastTable;
    auto it = tables.find(id);
    if (it == tables.end()) return nullptr;
    lastTableId = id;
    lastTable = &it->second;
    return lastTable;
  }
  detail::CollationTable collations;

  void ForgetTables() {
    tables.clear();
    idByName.clear();
    lastTable = nullptr;
  }
  // Leaves idByName alone; NameTable, the caller, points the name at its new id right afterwards.
  void ForgetTable(uint64_t id) {
    tables.erase(id);
    if (lastTableId == id) lastTable = nullptr;
  }
  // The zero byte keeps the two parts apart: without it, schema "ab" with table "c" and schema "a"
  // with table "bc" would share one key.
  static std::string NameKey(const TableMap& map) {
    std::string name;
    name.reserve(map.schema.size() + 1 + map.table.size());
    name.append(map.schema).append(1, '\0').append(map.table);
    return name;
  }
  // Makes `id` the one table id of the schema.table that `map` names;
  // `previous` is what the id named before, if anything.
  void NameTable(uint64_t id, const TableMap& map, const TableMap* previous) {
    std::string name = NameKey(map);
    if (previous) {
      std::string old = NameKey(*previous);
      if (old != name) {
        // The old name is dropped only if it still belongs to this id. Another id may have taken
        // it over in the meantime, and that entry must stay.
        if (auto it = idByName.find(old); it != idByName.end() && it->second == id) idByName.erase(it);
      }
    }
    auto [it, added] = idByName.try_emplace(std::move(name), id);
    // The name was known under another id, as when a changed table gets a new one. If shop.orders
    // moves from id 70 to id 91, the map of 70 is erased and the name now leads to 91, so
    // superseded maps do not pile up.
    if (!added && it->second != id) {
      ForgetTable(it->second);
      it->second = id;
    }
  }
  // Drops the whole cache rather than single entries. This must happen only between transactions,
  // because rows events still to come in the same one need the maps sent before them; the next
  // transaction brings its own maps again.
  void AtTransactionBoundary() {
    if (tables.size() > tableMapLimit) ForgetTables();
  }

  // The format description lists lengths from type 1 on, so type 19 is found at index 18. The
  // fallback serves when no format description has been read yet or when its list is too short to
  // cover the type.
  size_t PostHeader(uint8_t type, size_t fallback) const {
    if (type == 0 || type > postHeaderLength.size()) return fallback;
    return postHeaderLength[type - 1];
  }
  // Table ids are 6 bytes, or 4 in post-headers of 6 bytes (old servers).
  size_t TableIdSize(uint8_t type) const { return PostHeader(type, 8) == 6 ? 4 : 6; }

  Status Decode(std::span<const uint8_t> bytes, std::string_view where, Event& ev);
  Status DecodeFormat(std::span<const uint8_t> bytes, const Where& w);
  Status DecodeRotate(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Status DecodeQuery(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Status DecodeXid(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Status DecodeGtid(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Status DecodeXaPrepare(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Status DecodeGtidList(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Status DecodeTableMap(std::span<const uint8_t> body, const Where& w, EventBody& out);
  Result<std::shared_ptr<const TableMap>> ParseTableMap(std::span<const uint8_t> body, const Where& w);
  Status ApplyOptionalMeta(TableMap& map, ByteReader& r, const Where& w);
  Status DecodeRows(std::span<const uint8_t> body, const Where& w, EventBody& out);
};

EventDecoder::EventDecoder() : state_(std::make_unique<State>()) {}
EventDecoder::~EventDecoder() = default;
EventDecoder::EventDecoder(EventDecoder&&) noexcept = default;
EventDecoder& EventDecoder::operator=(EventDecoder&&) noexcept = default;

// Applies to table maps parsed from now on. A cached map keeps the encodings it was built with,
// since a repeat of the same bytes returns it unparsed.
void EventDecoder::SetCollations(std::unordered_map<uint16_t, std::string> charsetByCollation) {
  state_->collations.Set(charsetByCollation);
}

// Forgets the table maps only. The format, the checksum setting, the collations and the limit stay
// in force.
void EventDecoder::Reset() { state_->ForgetTables(); }

void EventDecoder::SetTableMapLimit(size_t limit) { state_->tableMapLimit = limit; }

size_t EventDecoder::cachedTableMaps() const { return state_->tables.size(); }

Result<Event> EventDecoder::Decode(std::span<const uint8_t> bytes, std::string_view where) {
  Event ev;
  // A Status tests true when it holds an error, the reverse of a Result, which tests true on
  // success. Both styles appear throughout this code.
  if (auto st = state_->Decode(bytes, where, ev)) return *st;
  return ev;
}

// Writes into an event the caller owns. After a failure, out may hold a new header with an old or
// half-filled body, so it should not be used.
Status EventDecoder::DecodeInto(std::span<const uint8_t> bytes, Event& out, std::string_view where) {
  return state_->Decode(bytes, where, out);
}

Status EventDecoder::State::Decode(std::span<const uint8_t> bytes, std::string_view where, Event& ev) {
  ByteReader h(bytes);
  if (!h.LEInt(ev.header.timestamp) || !h.U8(ev.header.type) || !h.LEInt(ev.header.serverId) ||
      !h.LEInt(ev.header.eventSize) || !h.LEInt(ev.header.logPos) || !h.LEInt(ev.header.flags)) {
    return Error(fmt::format("truncated event header at {}: {} bytes", where.empty() ? "?" : where, bytes.size()));
  }
  const Where w{where, ev.header.type};
  // From here on the span is known to be exactly one event, so sizes counted back from its end, as
  // for the trailer, can be relied on.
  if (ev.header.eventSize != bytes.size()) {
    return w.Bad(fmt::format("header gives size {}, received {} bytes", ev.header.eventSize, bytes.size()));
  }
  // Handled before the general path because this event itself says whether checksums are in use:
  // the state from an earlier format description does not apply to it.
  if (ev.header.type == kFormatDescriptionEvent) {
    ev.body = std::monostate{};
    return DecodeFormat(bytes, w);
  }
  bool trailer = checksum;
  if (ev.header.type == kRotateEvent && (!haveFormat || (ev.header.flags & kArtificialFlag))) {
    // The connection's first rotate comes before any format description, and
    // artificial ones follow what the client announced: tell by the CRC.
    trailer = CrcTrailerMatches(bytes);
  }
  // A rotate that comes before any format description has the plain 19-byte header, since no other
  // length has been announced.
  const size_t headerLen = ev.header.type == kRotateEvent && !haveFormat ? kHeaderSize : headerLength;
  const size_t end = bytes.size() - (trailer ? kChecksumSize : 0);
  // Keeps the subtraction for the body from wrapping. A 21-byte event with a trailer gives end =
  // 17, which is less than the 19 bytes of header.
  if (end < headerLen || bytes.size() < kChecksumSize) {
    return w.Truncated(fmt::format("{} bytes leave no body", bytes.size()));
  }
  const auto body = bytes.subspan(headerLen, end - headerLen);
  switch (ev.header.type) {
    case kRotateEvent:
      return DecodeRotate(body, w, ev.body);
    case kQueryEvent:
    case kQueryCompressedEvent:
      if (auto st = DecodeQuery(body, w, ev.body)) return st;
      // The time is only in the common header, so it is copied for users that see just the body.
      // The std::get cannot miss, because a successful DecodeQuery has put a QueryEvent there.
      std::get<QueryEvent>(ev.body).timestamp = ev.header.timestamp;
      return Ok();
    case kXidEvent:
      AtTransactionBoundary();
      return DecodeXid(body, w, ev.body);
    case kGtidEvent:
      // A GTID event opens a transaction and an xid event ends one, so at both points no table map
      // read earlier is still needed by a pending rows event.
      AtTransactionBoundary();
      if (auto st = DecodeGtid(body, w, ev.body)) return st;
      std::get<GtidEvent>(ev.body).serverId = ev.header.serverId;
      return Ok();
    case kGtidListEvent:
      return DecodeGtidList(body, w, ev.body);
    case kXaPrepareLogEvent:
      return DecodeXaPrepare(body, w, ev.body);
    case kTableMapEvent:
      return DecodeTableMap(body, w, ev.body);
    default:
      if (IsRowsEvent(ev.header.type)) return DecodeRows(body, w, ev.body);
      ev.body = std::monostate{};
      return Ok();
  }
}

Status EventDecoder::State::DecodeFormat(std::span<const uint8_t> bytes, const Where& w) {
  // Body: binlog version 2, server version 50, created 4, header length 1,
  // post-header lengths, checksum algorithm 1, checksum 4.
  constexpr size_t kFixed = 2 + 50 + 4 + 1;
  // This one check covers the fixed fields, so the results of the reads below need no test. The
  // minimum is 19 + 57 + 1 + 4 = 81 bytes, which leaves an empty list of post-header lengths.
  if (bytes.size() < kHeaderSize + kFixed + 1 + kChecksumSize) {
    return w.Truncated(fmt::format("{} bytes", bytes.size()));
  }
  ByteReader r(bytes.subspan(kHeaderSize));
  uint16_t version;
  uint8_t headerLen;
  r.LEInt(version);
  r.Skip(50 + 4);
  r.U8(headerLen);
  if (version != 4) return w.Fail("unsupported", fmt::format("binlog version {}", version));
  if (headerLen < kHeaderSize) return w.Bad(fmt::format("header length {}", headerLen));
  // Counted from the end, because the list of lengths before it has no count of its own: it fills
  // whatever lies between the fixed fields and the last five bytes.
  const uint8_t algorithm = bytes[bytes.size() - kChecksumSize - 1];
  if (algorithm > 1 && algorithm != 0xff) return w.Bad(fmt::format("checksum algorithm {}", algorithm));
  const auto lengths = r.rest().first(r.remaining() - kChecksumSize - 1);
  // The state is changed only after all checks have passed, so a rejected format description
  // leaves the previous layout in force.
  postHeaderLength.assign(lengths.begin(), lengths.end());
  headerLength = headerLen;
  // Values 0 and 0xff both mean that events carry no trailer.
  checksum = algorithm == 1;
  haveFormat = true;
  return Ok();
}

Status EventDecoder::State::DecodeRotate(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  RotateEvent& rot = out.emplace<RotateEvent>();
  // The test for less than 8 comes first in the condition below, so post - 8 cannot wrap. A longer
  // post-header is accepted and its extra bytes are skipped.
  const size_t post = haveFormat ? PostHeader(kRotateEvent, 8) : 8;
  if (post < 8 || !r.LEInt(rot.position) || !r.Skip(post - 8)) return w.Truncated("position");
  // The file name has neither a length nor a terminator; it runs to the end of the body. A trailer
  // left in place would therefore become part of the name, which is why Decode settles that
  // question first.
  r.String(r.remaining(), rot.nextFile);
  if (rot.nextFile.empty()) return w.Bad("empty file name");
  return Ok();
}

namespace {

// Reads the status variables into `ctx`. A variable of an unknown kind has
// no known length: reading stops there and the kind is noted.
bool ReadQueryStatus(ByteReader r, QueryContext& ctx) {
  auto u16 = [&](std::optional<uint16_t>& out) {
    uint16_t v;
    if (!r.LEInt(v)) return false;
    out = v;
    return true;
  };
  auto skipCounted = [&] {
    uint8_t n;
    return r.U8(n) && r.Skip(n);
  };
  while (!r.empty()) {
    uint8_t code;
    r.U8(code);
    bool ok = true;
    switch (code) {
      case kFlags2: {
        uint32_t v = 0;
        ok = r.LEInt(v);
        ctx.flags2 = v;
        break;
      }
      case kSqlMode: {
        uint64_t v = 0;
        ok = r.LEInt(v);
        ctx.sqlMode = v;
        break;
      }
      case kCatalog:
        // The older form of the catalog is followed by a terminating zero byte that its length
        // does not count; kCatalogNz lacks that byte.
        ok = skipCounted() && r.Skip(1);
        break;
      case kAutoIncrement:
        ok = u16(ctx.autoIncrementIncrement) && u16(ctx.autoIncrementOffset);
        break;
      case kCharset:
        ok = u16(ctx.clientCollation) && u16(ctx.connectionCollation) && u16(ctx.serverCollation);
        break;
      case kTimeZone: {
        uint8_t n;
        std::string zone;
        ok = r.U8(n) && r.String(n, zone);
        ctx.timeZone = std::move(zone);
        break;
      }
      case kCatalogNz:
        ok = skipCounted();
        break;
      case kLcTimeNames:
        ok = u16(ctx.lcTimeNames);
        break;
      case kCharsetDatabase:
        ok = u16(ctx.databaseCollation);
        break;
      case kTableMapForUpdate:
      case kDdlLoggedWithXid:
      case kXid:
        ok = r.Skip(8);
        break;
      case kMasterDataWritten:
        ok = r.Skip(4);
        break;
      case kInvoker:
        ok = skipCounted() && skipCounted();
        break;
      case kUpdatedDbNames: {
        uint8_t n;
        ok = r.U8(n);
        // Testing ok first matters: n is not set when its read failed. Each name is skipped up to
        // and including its zero byte, and the count 254 has no names after it.
        for (uint8_t i = 0; ok && n != kOverMaxDbs && i < n; ++i) {
          std::span<const uint8_t> rest = r.rest();
          auto nul = std::ranges::find(rest, uint8_t{0});
          ok = nul != rest.end() && r.Skip(static_cast<size_t>(nul - rest.begin()) + 1);
        }
        break;
      }
      case kMicroseconds:
      // Both codes carry the fraction of a second as three little-endian bytes and fill the same
      // field, so the later one wins if both occur.
      case kHrNow: {
        uint64_t v = 0;
        ok = r.LE(3, v);
        ctx.microseconds = static_cast<uint32_t>(v);
        break;
      }
      case kExplicitDefaultsForTimestamp:
      case kSqlRequirePrimaryKey:
      case kDefaultTableEncryption:
      case kGtidFlags3:
        ok = r.Skip(1);
        break;
      case kDefaultCollationForUtf8mb4:
        ok = r.Skip(2);
        break;
      default:
        ctx.unknownStatusCode = code;
        // Not a failure: what was read before the unknown code stays valid, and unknownStatusCode
        // tells the user of the context that it may be incomplete.
        return true;
    }
    if (!ok) return false;
  }
  return true;
}

// Lengths are checked against the limit before anything is read. That matters for XA prepare
// events, whose lengths are four bytes wide. False covers both an excessive length and missing
// bytes.
bool ReadXaId(ByteReader& r, size_t gtridLen, size_t bqualLen, XaId& out) {
  return gtridLen <= kMaxXidPart && bqualLen <= kMaxXidPart && r.String(gtridLen, out.gtrid) &&
         r.String(bqualLen, out.bqual);
}

}  // namespace

Status EventDecoder::State::DecodeQuery(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  uint8_t dbLen;
  uint16_t statusLen;
  // A compressed query event is laid out by the length listed for the plain query event, not by an
  // entry of its own.
  const size_t post = PostHeader(kQueryEvent, 13);
  // thread id 4, execution time 4, database length 1, error code 2, status length 2
  if (post < 13 || !r.Skip(8) || !r.U8(dbLen) || !r.Skip(2) || !r.LEInt(statusLen) || !r.Skip(post - 13)) {
    return w.Truncated("post-header");
  }
  std::span<const uint8_t> status;
  // Taking the block by its announced length keeps the rest of the event in step even when reading
  // inside the block stops early.
  if (!r.Bytes(statusLen, status)) return w.Truncated("status variables");
  QueryEvent& q = out.emplace<QueryEvent>();
  // The statement stays readable: what runs it decides what an unreadable
  // context means.
  if (!ReadQueryStatus(ByteReader(status), q.context)) {
    // Wiped so that no half-read settings are mistaken for the session's real ones; only the mark
    // remains.
    q.context = QueryContext{};
    q.context.statusMalformed = true;
  }
  uint8_t nul;
  // The length of the database name leaves out its zero byte, which is read separately and must be
  // there even for an empty name.
  if (!r.String(dbLen, q.database) || !r.U8(nul)) return w.Truncated("database name");
  if (nul != 0) return w.Bad("database name not terminated");
  if (w.type == kQueryCompressedEvent) {
    auto text = Uncompress(r.rest());
    if (!text) return w.Bad(fmt::format("statement: {}", text.error().message()));
    q.statement = std::move(text.value());
  } else {
    r.String(r.remaining(), q.statement);
  }
  return Ok();
}

Status EventDecoder::State::DecodeGtid(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  GtidEvent& g = out.emplace<GtidEvent>();
  if (!r.LEInt(g.sequence) || !r.LEInt(g.domain) || !r.U8(g.flags)) return w.Truncated("gtid");
  // The flags decide which optional parts follow, in this fixed order: first the commit id, then
  // the XA id. Skipping the first is needed to find the second.
  if ((g.flags & GtidEvent::kGroupCommitIdFlag) && !r.Skip(8)) return w.Truncated("commit id");
  if (g.flags & (GtidEvent::kPreparedXaFlag | GtidEvent::kCompletedXaFlag)) {
    XaId xid;
    uint8_t gtridLen, bqualLen;
    if (!r.LEInt(xid.formatId) || !r.U8(gtridLen) || !r.U8(bqualLen)) return w.Truncated("xid");
    if (!ReadXaId(r, gtridLen, bqualLen, xid)) return w.Bad("xid");
    g.xa = std::move(xid);
  }
  return Ok();
}

Status EventDecoder::State::DecodeGtidList(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  GtidListEvent& list = out.emplace<GtidListEvent>();
  uint32_t count;
  if (!r.LEInt(count)) return w.Truncated("gtid count");
  count &= 0x0fffffff;  // the top bits are flags
  // The list grows as entries are read and nothing is reserved from the count. A count larger than
  // the body holds fails at the first missing entry instead of asking for memory for up to
  // 268435455 of them.
  for (uint32_t i = 0; i < count; ++i) {
    Gtid g;
    if (!r.LEInt(g.domain) || !r.LEInt(g.serverId) || !r.LEInt(g.sequence)) return w.Truncated("gtid list");
    list.gtids.push_back(g);
  }
  return Ok();
}

Status EventDecoder::State::DecodeXaPrepare(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  XaPrepareEvent& x = out.emplace<XaPrepareEvent>();
  uint8_t onePhase;
  uint32_t gtridLen, bqualLen;
  if (!r.U8(onePhase) || !r.LEInt(x.xid.formatId) || !r.LEInt(gtridLen) || !r.LEInt(bqualLen)) {
    return w.Truncated("xid");
  }
  x.onePhase = onePhase != 0;
  if (!ReadXaId(r, gtridLen, bqualLen, x.xid)) return w.Bad("xid");
  return Ok();
}

Status EventDecoder::State::DecodeXid(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  XidEvent& x = out.emplace<XidEvent>();
  if (!r.LEInt(x.xid)) return w.Truncated("xid");
  return Ok();
}

Status EventDecoder::State::DecodeTableMap(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  uint64_t tableId;
  const size_t idSize = TableIdSize(kTableMapEvent);
  if (!r.LE(idSize, tableId)) return w.Truncated("post-header");
  KnownTable* known = FindTable(tableId);
  // Comparing all the bytes, not just the id, notices an id that is used again with another
  // definition. Equal bytes share the one decoded map, so no parsing or copying is needed.
  if (known && std::ranges::equal(known->body, body)) {
    out = known->map;
    return Ok();
  }
  // Parsing comes before any change to the cache, so a malformed map leaves the known tables as
  // they were.
  auto parsed = ParseTableMap(body, w);
  if (!parsed) return parsed.error();
  // An id's entry stays at one address while it lives (node-based map), so
  // lastTable may keep pointing at it; naming may drop another entry only.
  KnownTable& entry = known ? *known : tables[tableId];
  // This has to run before entry.map is replaced: the previous map passed here is owned by that
  // entry and could be gone after the assignment.
  NameTable(tableId, *parsed.value(), known ? known->map.get() : nullptr);
  entry.map = parsed.value();
  entry.body.assign(body.begin(), body.end());
  out = std::move(parsed.value());
  return Ok();
}

Result<std::shared_ptr<const TableMap>> EventDecoder::State::ParseTableMap(std::span<const uint8_t> body,
                                                                          const Where& w) {
  ByteReader r(body);
  auto map = std::make_shared<TableMap>();
  const size_t idSize = TableIdSize(kTableMapEvent);
  const size_t post = PostHeader(kTableMapEvent, 8);
  // The read takes the id and the skip takes the rest, normally two bytes of flags. A length of 8
  // gives a 6-byte id, a length of 6 a 4-byte one, and both leave two bytes.
  if (post < idSize + 2 || !r.LE(idSize, map->tableId) || !r.Skip(post - idSize)) return w.Truncated("post-header");
  auto name = [&](std::string& out, const char* what) -> Status {
    uint8_t len, nul;
    if (!r.U8(len) || !r.String(len, out) || !r.U8(nul)) return w.Truncated(what);
    if (nul != 0) return w.Bad(fmt::format("{} not terminated", what));
    return Ok();
  };
  if (auto st = name(map->schema, "schema name")) return *st;
  if (auto st = name(map->table, "table name")) return *st;
  uint64_t count;
  std::span<const uint8_t> types;
  // There is one type byte per column, so reading them proves that the count fits in the event
  // before the columns are allocated from it.
  if (!r.Packed(count) || !r.Bytes(count, types)) return w.Truncated("column types");
  map->columns.resize(count);
  uint64_t metaLen;
  std::span<const uint8_t> metaBlock;
  if (!r.Packed(metaLen) || !r.Bytes(metaLen, metaBlock)) return w.Truncated("column metadata");
  ByteReader meta(metaBlock);
  for (size_t i = 0; i < count; ++i) {
    ColumnDef& c = map->columns[i];
    c.type = types[i];
    const int n = detail::MetadataSize(c.type);
    uint8_t b0 = 0, b1 = 0;
    // The block is packed without gaps: each type takes zero, one or two bytes of it. A wrong size
    // for one type would shift the metadata of all the columns after it.
    if ((n >= 1 && !meta.U8(b0)) || (n >= 2 && !meta.U8(b1))) {
      return w.Truncated(fmt::format("metadata of column {}", i));
    }
    c.meta = detail::MetadataValue(c.type, b0, b1);
    c.realType = detail::RealType(c.type, c.meta);
  }
  std::span<const uint8_t> nulls;
  if (!r.Bytes((count + 7) / 8, nulls)) return w.Truncated("null bitmap");
  // Lowest bit first: with 9 columns the bitmap has two bytes, and column 8 is bit 0 of the
  // second.
  for (size_t i = 0; i < count; ++i) map->columns[i].nullable = (nulls[i / 8] >> (i % 8)) & 1;
  if (auto st = ApplyOptionalMeta(*map, r, w)) return *st;
  return std::shared_ptr<const TableMap>(std::move(map));
}

// Reads type, length, value fields up to the end of the event. The real types of the columns must
// be set beforehand, because several fields list only columns of one kind and give no column
// number.
Status EventDecoder::State::ApplyOptionalMeta(TableMap& map, ByteReader& r, const Where& w) {
  auto& cols = map.columns;
  // Indexes of the columns that a per-kind field lists, in column order.
  auto select = [&](bool (*pred)(uint8_t)) {
    std::vector<size_t> idx;
    for (size_t i = 0; i < cols.size(); ++i) {
      if (pred(cols[i].realType)) idx.push_back(i);
    }
    return idx;
  };
  auto setCollation = [&](size_t col, uint64_t id) {
    cols[col].collation = static_cast<uint16_t>(id);
    cols[col].encoding = collations.Encoding(static_cast<uint32_t>(id));
  };
  // DEFAULT_CHARSET: the default, then (index among the listed columns,
  // collation) pairs for the exceptions.
  auto defaultCharset = [&](ByteReader& f, const std::vector<size_t>& listed) -> bool {
    uint64_t def;
    if (!f.Packed(def)) return false;
    for (size_t col : listed) setCollation(col, def);
    while (!f.empty()) {
      uint64_t index, id;
      if (!f.Packed(index) || !f.Packed(id)) return false;
      // An index beyond the list is passed over, not treated as an error; its pair has been read,
      // so the next one is still found.
      if (index < listed.size()) setCollation(listed[index], id);
    }
    return true;
  };
  auto columnCharset = [&](ByteReader& f, const std::vector<size_t>& listed) -> bool {
    for (size_t k = 0; !f.empty(); ++k) {
      uint64_t id;
      if (!f.Packed(id)) return false;
      if (k < listed.size()) setCollation(listed[k], id);
    }
    return true;
  };
  while (!r.empty()) {
    uint8_t type;
    uint64_t len;
    std::span<const uint8_t> value;
    if (!r.U8(type) || !r.Packed(len) || !r.Bytes(len, value)) return w.Truncated("optional metadata");
    ByteReader f(value);
    bool ok = true;
    switch (type) {
      case kSignedness: {
        size_t bit = 0;
        for (auto& c : cols) {
          // Only numeric columns have a bit, so the bit number moves apart from the column number.
          // Bits run from the highest down, unlike the null bitmap: the third numeric column is
          // bit 5 of the first byte.
          if (!detail::IsNumericType(c.realType)) continue;
          if (bit / 8 >= value.size()) {
            ok = false;
            break;
          }
          c.isUnsigned = ((value[bit / 8] >> (7 - bit % 8)) & 1) != 0;
          ++bit;
        }
        break;
      }
      case kDefaultCharset:
        ok = defaultCharset(f, select(detail::IsCharacterType));
        break;
      case kColumnCharset:
        ok = columnCharset(f, select(detail::IsCharacterType));
        break;
      case kEnumAndSetDefaultCharset:
        ok = defaultCharset(f, select(detail::IsEnumOrSetType));
        break;
      case kEnumAndSetColumnCharset:
        ok = columnCharset(f, select(detail::IsEnumOrSetType));
        break;
      case kColumnName:
        map.columnNames.clear();
        while (ok && !f.empty()) {
          uint64_t n;
          std::string name;
          ok = f.Packed(n) && f.String(n, name);
          map.columnNames.push_back(std::move(name));
        }
        if (ok && map.columnNames.size() != cols.size()) {
          return w.Bad(fmt::format("{} column names for {} columns", map.columnNames.size(), cols.size()));
        }
        break;
      case kSimplePrimaryKey:
      case kPrimaryKeyWithPrefix:
        while (ok && !f.empty()) {
          uint64_t index, prefix;
          // The prefix length is read only to reach the next index and is then dropped. The index
          // is checked here so that users of primaryKey can look up a column with it directly.
          ok = f.Packed(index) && (type == kSimplePrimaryKey || f.Packed(prefix)) && index < cols.size();
          if (ok) map.primaryKey.push_back(static_cast<uint32_t>(index));
        }
        break;
      default:  // member names, geometry types and fields of later versions
        // The value was already taken out of the main reader by its length, so nothing more is
        // needed to reach the next field.
        break;
    }
    if (!ok) return w.Bad(fmt::format("optional metadata field {}", type));
  }
  return Ok();
}

namespace {

struct Bitmap {
  std::span<const uint8_t> bits;
  bool test(size_t i) const { return (bits[i / 8] >> (i % 8)) & 1; }
  // Looks at the first n bits only, so padding bits in the last byte do not count as columns.
  size_t count(size_t n) const {
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += test(i);
    return c;
  }
};

// One row image: a null bitmap over the present columns, then the values of
// the present columns that are not null. Absent columns are null.
Status DecodeImage(ByteReader& r, const TableMap& map, Bitmap present, size_t presentCount,
                   std::vector<RowValue>& row, const Where& w) {
  std::span<const uint8_t> nullBytes;
  if (!r.Bytes((presentCount + 7) / 8, nullBytes)) return w.Truncated("null bitmap of a row image");
  const Bitmap nulls{nullBytes};
  // Columns that are skipped below keep the default value this gives them. That holds because the
  // callers pass an empty vector; a filled one would keep its old values there.
  row.resize(map.columns.size());
  size_t k = 0;
  for (size_t i = 0; i < map.columns.size(); ++i) {
    if (!present.test(i)) continue;
    // The null bitmap is numbered by present columns, not by table columns. If columns 0, 2 and 3
    // are present, bit 1 belongs to column 2. The counter must advance for nulls too, or all later
    // columns would read the wrong bit.
    if (nulls.test(k++)) continue;
    const ColumnDef& c = map.columns[i];
    if (auto st = detail::DecodeValue(r, c, row[i])) {
      const std::string detail = fmt::format("column {} ({}) of {}.{}: {}", i, detail::TypeName(c.realType),
                                             map.schema, map.table, st->message());
      // This depends on the wording of the value decoder's message: if its beginning changes, an
      // unknown type is reported as a malformed event instead.
      if (st->message().starts_with("unknown column type")) {
        return w.Fail(fmt::format("unknown column type {} in", c.type), detail);
      }
      return w.Bad(detail);
    }
  }
  return Ok();
}

}  // namespace

Status EventDecoder::State::DecodeRows(std::span<const uint8_t> body, const Where& w, EventBody& out) {
  ByteReader r(body);
  RowsEvent& ev = out.emplace<RowsEvent>();
  ev.typeCode = w.type;
  ev.kind = KindOf(w.type);
  const size_t idSize = TableIdSize(w.type);
  if (!r.LE(idSize, ev.tableId) || !r.LEInt(ev.flags)) return w.Truncated("post-header");
  if (HasExtraData(w.type)) {
    uint16_t extraLen;
    // The length counts its own two bytes, so 2 means that no data follows and anything smaller is
    // invalid.
    if (!r.LEInt(extraLen) || extraLen < 2 || !r.Skip(extraLen - 2)) return w.Truncated("extra data");
  }
  const KnownTable* known = FindTable(ev.tableId);
  // Without the map the row bytes have no known types or lengths, so the event cannot be read even
  // in part.
  if (!known) {
    return Error(fmt::format("rows event for unknown table id {} at {}", ev.tableId, w.where.empty() ? "?" : w.where));
  }
  // The event shares ownership of the map and stays readable after the cache has forgotten the
  // table.
  ev.tableMap = known->map;
  const TableMap& map = *ev.tableMap;
  uint64_t width;
  if (!r.Packed(width)) return w.Truncated("column count");
  if (width != map.columns.size()) {
    return w.Bad(fmt::format("{} columns, table map of {}.{} has {}", width, map.schema, map.table,
                             map.columns.size()));
  }
  const bool update = ev.kind == RowsKind::kUpdate;
  Bitmap before, after;
  if (!r.Bytes((width + 7) / 8, before.bits)) return w.Truncated("column bitmap");
  // Only updates carry a second bitmap. For the other kinds the copy keeps the count check below
  // valid.
  after = before;
  if (update && !r.Bytes((width + 7) / 8, after.bits)) return w.Truncated("after-image column bitmap");
  const size_t beforeCount = before.count(width), afterCount = after.count(width);
  // Also needed for the row loop to end: an image without columns takes no bytes, so the loop
  // would add rows forever. With at least one column, each image uses up at least its null bitmap
  // byte.
  if (beforeCount == 0 || afterCount == 0) return w.Bad("row image without columns");

  // Declared outside the branch because the rows reader only views these bytes; they must live
  // until the loop is done. The header fields and column bitmaps before the rows are never
  // compressed.
  std::string uncompressed;
  ByteReader rows = r;
  if (IsCompressedRows(w.type)) {
    auto data = Uncompress(r.rest());
    if (!data) return w.Bad(fmt::format("rows: {}", data.error().message()));
    uncompressed = std::move(data.value());
    rows = ByteReader(AsBytes(uncompressed));
  }
  ev.rows.reserve(update ? 2 : 1);  // most rows events hold one row
  while (!rows.empty()) {
    // The reference is good only until the next emplace_back, which may move the rows. The before
    // image is therefore finished before its after image is added.
    auto& image = ev.rows.emplace_back();
    if (auto st = DecodeImage(rows, map, before, beforeCount, image, w)) return *st;
    // For an update the images alternate: before images sit at even indexes and after images at
    // odd ones, so three updated rows give six entries.
    if (!update) continue;
    if (w.type == kPartialUpdateRowsEvent) {
      uint64_t options;
      // The options stand between the two images of each row. Zero means that the after image is
      // written in full and can be decoded like any other.
      if (!rows.Packed(options)) return w.Truncated("value options");
      if (options != 0) return w.Fail("unsupported", "partial JSON update");
    }
    auto& afterImage = ev.rows.emplace_back();
    if (auto st = DecodeImage(rows, map, after, afterCount, afterImage, w)) return *st;
  }
  return Ok();
}

}  // namespace binlog
