#pragma once
// Decoded binlog events as the binlog client delivers them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/binlogclient/gtid.h"
#include "platform/binlogclient/row_value.h"

namespace binlog {

// Type codes of the MariaDB binlog format that callers look at.
enum EventType : uint8_t {
  kQueryEvent = 2,
  kStopEvent = 3,
  kRotateEvent = 4,
  kFormatDescriptionEvent = 15,
  kXidEvent = 16,
  kTableMapEvent = 19,
  kWriteRowsEventV0 = 20,
  kUpdateRowsEventV0 = 21,
  kDeleteRowsEventV0 = 22,
  kWriteRowsEventV1 = 23,
  kUpdateRowsEventV1 = 24,
  kDeleteRowsEventV1 = 25,
  kHeartbeatEvent = 27,
  kXaPrepareLogEvent = 38,
  kWriteRowsEventV2 = 30,
  kUpdateRowsEventV2 = 31,
  kDeleteRowsEventV2 = 32,
  kPartialUpdateRowsEvent = 39,
  kAnnotateRowsEvent = 160,
  kBinlogCheckpointEvent = 161,
  kGtidEvent = 162,
  kGtidListEvent = 163,
  kStartEncryptionEvent = 164,
  kQueryCompressedEvent = 165,
  kWriteRowsCompressedEventV1 = 166,
  kUpdateRowsCompressedEventV1 = 167,
  kDeleteRowsCompressedEventV1 = 168,
  kWriteRowsCompressedEvent = 169,
  kUpdateRowsCompressedEvent = 170,
  kDeleteRowsCompressedEvent = 171,
};

enum class RowsKind : uint8_t { kWrite, kUpdate, kDelete };

struct EventHeader {
  uint32_t timestamp = 0;
  uint8_t type = 0;
  uint32_t serverId = 0;
  uint32_t eventSize = 0;
  uint32_t logPos = 0;  // offset just past this event; 0 in artificial events
  uint16_t flags = 0;
};

struct RotateEvent {
  std::string nextFile;
  uint64_t position = 0;  // offset of the first event in nextFile
};

// The primary's session context a statement event was parsed and run in,
// from the event's status variables. Absent members were not written: the
// primary had them at their defaults or the statement did not use them.
struct QueryContext {
  std::optional<uint32_t> flags2;  // see the kFlags2* bits
  std::optional<uint64_t> sqlMode;
  // Collation ids: the client character set's default collation, the
  // connection collation and the server collation.
  std::optional<uint16_t> clientCollation;
  std::optional<uint16_t> connectionCollation;
  std::optional<uint16_t> serverCollation;
  std::optional<std::string> timeZone;
  std::optional<uint16_t> lcTimeNames;         // locale number
  std::optional<uint16_t> databaseCollation;   // collation_database, when it differed from the database's
  std::optional<uint16_t> autoIncrementIncrement;
  std::optional<uint16_t> autoIncrementOffset;
  std::optional<uint32_t> microseconds;  // the fraction of the statement's timestamp
  // A status variable of a kind this decoder does not know: the ones after
  // it could not be read.
  std::optional<uint8_t> unknownStatusCode;
  // The status variables ran past their block: none of them can be trusted.
  bool statusMalformed = false;
};

inline constexpr uint32_t kFlags2AutoIsNull = 1u << 14;
inline constexpr uint32_t kFlags2NotAutocommit = 1u << 19;
inline constexpr uint32_t kFlags2NoForeignKeyChecks = 1u << 26;
inline constexpr uint32_t kFlags2RelaxedUniqueChecks = 1u << 27;

struct QueryEvent {
  std::string database;  // the session's default database on the primary
  std::string statement;  // the bytes as the primary received them
  uint32_t timestamp = 0;  // seconds of the statement's time (the event header's)
  QueryContext context;
};

// An XA transaction's identifier: format id, global transaction id, branch
// qualifier.
struct XaId {
  int32_t formatId = 0;
  std::string gtrid;
  std::string bqual;
  bool operator==(const XaId&) const = default;
};

// GTID_EVENT: the start of a transaction group.
struct GtidEvent {
  uint64_t sequence = 0;
  uint32_t domain = 0;
  uint32_t serverId = 0;  // the header's: the server that first wrote the group
  uint8_t flags = 0;
  std::optional<XaId> xa;  // the XA transaction a prepare or completion group belongs to
  bool preparedXa() const { return (flags & kPreparedXaFlag) != 0; }
  bool completedXa() const { return (flags & kCompletedXaFlag) != 0; }
  // Every table the group writes is transactional: a rollback undoes all of it.
  bool transactional() const { return (flags & kTransactionalFlag) != 0; }
  // The group is one statement with no COMMIT or XID after it.
  bool standalone() const { return (flags & kStandaloneFlag) != 0; }
  Gtid id() const { return Gtid{domain, serverId, sequence}; }
  static constexpr uint8_t kStandaloneFlag = 0x01;
  static constexpr uint8_t kGroupCommitIdFlag = 0x02;
  static constexpr uint8_t kTransactionalFlag = 0x04;
  static constexpr uint8_t kPreparedXaFlag = 0x40;
  static constexpr uint8_t kCompletedXaFlag = 0x80;
};

// GTID_LIST_EVENT: the binlog state at the start of a file (and at a start
// by GTID): the last GTID of each domain before it.
struct GtidListEvent {
  std::vector<Gtid> gtids;
};

// XA_PREPARE_LOG_EVENT: ends the group of an XA transaction's rows, which
// are committed or rolled back by a later group.
struct XaPrepareEvent {
  bool onePhase = false;
  XaId xid;
};

struct XidEvent {
  uint64_t xid = 0;
};

struct ColumnDef {
  uint8_t type = 0;  // MYSQL_TYPE_* as written in the table map (ENUM and SET come as STRING)
  // The type's metadata from the table map: VARCHAR max length in bytes;
  // CHAR/ENUM/SET real type << 8 | length (CHAR over 255 bytes folds two
  // length bits into the type byte); DECIMAL precision << 8 | scale; BIT whole
  // bytes << 8 | extra bits; BLOB/GEOMETRY length bytes; FLOAT/DOUBLE size;
  // TIME/DATETIME/TIMESTAMP fraction digits; 0 for the others.
  uint16_t meta = 0;
  uint8_t realType = 0;  // `type`, or for STRING the CHAR, ENUM or SET that meta names
  bool nullable = true;
  std::optional<bool> isUnsigned;  // numeric columns, when the metadata says
  std::optional<uint16_t> collation;  // character columns, when the metadata says
  TextEncoding encoding = TextEncoding::kUnknown;
};

// Whether the column's values mean, written as strings, what they hold: not
// so for BIT, ENUM, SET and YEAR, whose numbers stand for bits, members and
// years only unquoted, nor for GEOMETRY or a type this client does not know.
bool ValuesReadAsText(const ColumnDef& column);

struct TableMap {
  uint64_t tableId = 0;
  std::string schema;
  std::string table;
  std::vector<std::string> columnNames;  // empty unless the primary writes them
  std::vector<ColumnDef> columns;
  std::vector<uint32_t> primaryKey;  // column indexes, when the primary writes them
};

// Flags of a rows event's post-header: the session settings the primary
// changed the rows under.
inline constexpr uint16_t kRowsStatementEndFlag = 0x0001;
inline constexpr uint16_t kRowsNoForeignKeyChecksFlag = 0x0002;
inline constexpr uint16_t kRowsRelaxedUniqueChecksFlag = 0x0004;

struct RowsEvent {
  uint8_t typeCode = 0;
  RowsKind kind = RowsKind::kWrite;
  uint64_t tableId = 0;
  uint16_t flags = 0;
  bool foreignKeyChecksOff() const { return (flags & kRowsNoForeignKeyChecksFlag) != 0; }
  bool uniqueChecksRelaxed() const { return (flags & kRowsRelaxedUniqueChecksFlag) != 0; }
  std::shared_ptr<const TableMap> tableMap;  // the statement's TABLE_MAP_EVENT
  // One image per row, each one value per column of the table; for updates
  // before and after images alternate.
  std::vector<std::vector<RowValue>> rows;
};

using EventBody =
    std::variant<std::monostate, RotateEvent, QueryEvent, XidEvent, std::shared_ptr<const TableMap>, RowsEvent,
                 GtidEvent, XaPrepareEvent, GtidListEvent>;

struct Event {
  EventHeader header;
  EventBody body;  // monostate: a kind of which only the header is read
};

}  // namespace binlog
