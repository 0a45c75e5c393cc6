#include "binlog_sync/common/position.h"

#include "binlog_sync/common/logging.h"

namespace binlog_sync {
namespace {

constexpr std::string_view kCreateTable = R"(
	CREATE TABLE IF NOT EXISTS binlog_position (
		id INT PRIMARY KEY,
		log_file VARCHAR(255),
		log_pos BIGINT,
		gtid_state VARCHAR(4096),
		updated_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP
	)
)";
// Tables made by older builds lack the GTID column until InitTable adds it;
// read without it they give no GTID state. The ALTER runs only when the
// column is missing, so an account without ALTER works once it is there.
constexpr std::string_view kHasGtidColumn =
    "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = 'binlog_position' AND COLUMN_NAME = 'gtid_state'";
constexpr std::string_view kAddGtidColumn =
    "ALTER TABLE binlog_position ADD COLUMN IF NOT EXISTS gtid_state VARCHAR(4096) AFTER log_pos";
constexpr std::string_view kSelect =
    "SELECT log_file, log_pos, COALESCE(gtid_state, '') FROM binlog_position WHERE id = 1";
constexpr std::string_view kSelectWithoutGtid = "SELECT log_file, log_pos FROM binlog_position WHERE id = 1";
constexpr std::string_view kUpsertWithGtid =
    "INSERT INTO binlog_position (id, log_file, log_pos, gtid_state) VALUES (1, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE log_file = VALUES(log_file), log_pos = VALUES(log_pos), "
    "gtid_state = VALUES(gtid_state)";
constexpr std::string_view kDelete = "DELETE FROM binlog_position WHERE id = 1";

// Where the overlap of a resumed initial copy ends; kept beside the position
// so that a restart inside the overlap still knows it.
constexpr std::string_view kCreateReplayEnd =
    "CREATE TABLE IF NOT EXISTS binlog_replay_end (id INT PRIMARY KEY, log_file VARCHAR(255), log_pos BIGINT)";
constexpr std::string_view kSelectReplayEnd = "SELECT log_file, log_pos FROM binlog_replay_end WHERE id = 1";
constexpr std::string_view kUpsertReplayEnd =
    "INSERT INTO binlog_replay_end (id, log_file, log_pos) VALUES (1, ?, ?) "
    "ON DUPLICATE KEY UPDATE log_file = VALUES(log_file), log_pos = VALUES(log_pos)";
constexpr std::string_view kDeleteReplayEnd = "DELETE FROM binlog_replay_end WHERE id = 1";
constexpr unsigned kNoSuchTable = 1146;  // ER_NO_SUCH_TABLE
constexpr unsigned kNoSuchColumn = 1054;  // ER_BAD_FIELD_ERROR

// On a pool or inside a session's transaction. An unknown GTID state is
// written as NULL: a state kept from an earlier position would name another
// place in the history than the file position beside it.
template <class Target>
platform::Result<int64_t> Upsert(Target& target, std::string_view file, uint32_t offset, std::string_view gtid) {
  sql::Value state;
  if (!gtid.empty()) state = std::string(gtid);
  return target.Execute(kUpsertWithGtid, {std::string(file), int64_t{offset}, std::move(state)});
}

}  // namespace

platform::Result<std::shared_ptr<sql::Pool>> PositionManager::pool() const {
  auto pool = db_.Get();
  if (!pool) return platform::Error("no secondary pool");
  return pool;
}

platform::Status PositionManager::InitTable() {
  auto pool = this->pool();
  platform::Status err = pool ? pool.value()->Execute(kCreateTable).status() : pool.status();
  if (!err) {
    int64_t hasColumn = 0;
    err = pool.value()->QueryRow(kHasGtidColumn, {}, {hasColumn});
    if (!err && hasColumn == 0) err = pool.value()->Execute(kAddGtidColumn).status();
  }
  if (err) Errorf("[ERROR] Failed to create binlog_position table: {}", *err);
  return err;
}

platform::Result<BinlogPosition> PositionManager::Load() { return load(""); }

platform::Result<BinlogPosition> PositionManager::LoadAfterWriters() { return load(" LOCK IN SHARE MODE"); }

platform::Result<BinlogPosition> PositionManager::load(std::string_view lockClause) {
  auto pool = this->pool();
  if (!pool) return pool.error();
  BinlogPosition pos;
  platform::Status err = pool.value()->QueryRow(std::string(kSelect) + std::string(lockClause), {},
                                                {pos.file, pos.offset, pos.gtid});
  if (err && err->code() == kNoSuchColumn) {
    err = pool.value()->QueryRow(std::string(kSelectWithoutGtid) + std::string(lockClause), {}, {pos.file, pos.offset});
  }
  if (err) {
    if (err->IsNoRows()) return BinlogPosition{};
    return *err;
  }
  Infof("[INFO] Loaded position: {}:{}", pos.file, pos.offset);
  return pos;
}

platform::Status PositionManager::Save(std::string_view file, uint32_t offset, std::string_view gtid) {
  // An empty file name means "nothing saved"; writing it would make the next
  // start copy every table again.
  if (file.empty()) return platform::Ok();
  auto pool = this->pool();
  auto rows = pool ? Upsert(*pool.value(), file, offset, gtid) : platform::Result<int64_t>(pool.error());
  if (!rows) {
    Errorf("[ERROR] Failed to save position: {}", rows.error());
    return rows.error();
  }
  Infof("[INFO] Saved position: {}:{} (rows: {})", file, offset, rows.value());
  return platform::Ok();
}

platform::Status PositionManager::SaveOn(sql::Session& session, const BinlogPosition& at) {
  if (at.file.empty()) return platform::Ok();
  return Upsert(session, at.file, at.offset, at.gtid).status();
}

platform::Status PositionManager::Reset() {
  auto pool = this->pool();
  if (!pool) return pool.error();
  return pool.value()->Execute(kDelete).status();
}

platform::Status PositionManager::SaveReplayEnd(std::string_view file, uint32_t offset) {
  auto pool = this->pool();
  if (!pool) return pool.error();
  if (auto err = pool.value()->Execute(kCreateReplayEnd).status()) return err;
  return pool.value()->Execute(kUpsertReplayEnd, {std::string(file), int64_t{offset}}).status();
}

platform::Status PositionManager::InitReplayEndTable() {
  auto pool = this->pool();
  if (!pool) return pool.error();
  return pool.value()->Execute(kCreateReplayEnd).status();
}

platform::Status PositionManager::SaveReplayEndOn(sql::Session& session, std::string_view file, uint32_t offset) {
  return session.Execute(kUpsertReplayEnd, {std::string(file), int64_t{offset}}).status();
}

platform::Result<BinlogPosition> PositionManager::LoadReplayEnd() {
  auto pool = this->pool();
  if (!pool) return pool.error();
  BinlogPosition pos;
  if (auto err = pool.value()->QueryRow(kSelectReplayEnd, {}, {pos.file, pos.offset})) {
    if (err->IsNoRows() || err->code() == kNoSuchTable) return BinlogPosition{};
    return *err;
  }
  return pos;
}

platform::Status PositionManager::ClearReplayEnd() {
  auto pool = this->pool();
  if (!pool) return pool.error();
  auto err = pool.value()->Execute(kDeleteReplayEnd).status();
  if (err && err->code() == kNoSuchTable) return platform::Ok();
  return err;
}

}  // namespace binlog_sync
