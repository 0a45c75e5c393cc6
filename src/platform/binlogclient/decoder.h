#pragma once
// Decodes raw binlog events. Stateful: it keeps the format description of the
// current file and the table maps by table id. It never reads past the bytes
// it is given; malformed input is an error, never a crash.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

#include "platform/binlogclient/events.h"
#include "platform/common/error.h"

namespace binlog {

class EventDecoder {
 public:
  EventDecoder();
  ~EventDecoder();
  EventDecoder(EventDecoder&&) noexcept;
  EventDecoder& operator=(EventDecoder&&) noexcept;

  // Character set name per collation id, as the primary lists them; without
  // it a built-in list of the common ids is used.
  void SetCollations(std::unordered_map<uint16_t, std::string> charsetByCollation);

  // One whole event: the 19-byte header, the body and the 4-byte checksum
  // trailer when the stream carries one (not verified). The format
  // description says whether the file's events carry it; a rotate before any
  // format description or marked artificial is told by its CRC. `where`
  // names the position for error texts ("mysql-bin.000003:1234").
  platform::Result<Event> Decode(std::span<const uint8_t> bytes, std::string_view where = {});
  // The same into `out`, whose storage is reused where it can be; on error
  // `out` holds no meaningful event. A TABLE_MAP_EVENT whose bytes equal the
  // last one of its table id gives the same TableMap object again.
  platform::Status DecodeInto(std::span<const uint8_t> bytes, Event& out, std::string_view where = {});

  // Forgets the table maps; the format description in force stays. A rows
  // event whose table map is unknown is an error.
  void Reset();

  // Table maps are kept only while the stream can still refer to them: a new
  // table id for a schema.table drops the old one, and at the start or end of
  // a transaction (GTID_EVENT, XID_EVENT) all are dropped once more than
  // `limit` are held. Rows events follow their table map within the
  // transaction, so nothing needed is lost.
  void SetTableMapLimit(size_t limit);
  static constexpr size_t kDefaultTableMapLimit = 1024;
  size_t cachedTableMaps() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace binlog
