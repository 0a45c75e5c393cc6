#pragma once
// The binlog position up to which changes are applied, kept as the single
// row of the table binlog_position on the secondary.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"
#include "platform/sqlclient/pool_ref.h"

namespace binlog_sync {

struct BinlogPosition {
  std::string file;  // empty: no position saved
  uint32_t offset = 0;
};

class PositionManager {
 public:
  // Uses the pool that `db` holds at the moment of each call.
  explicit PositionManager(const sql::PoolRef& db) : db_(db) {}

  platform::Status InitTable();
  platform::Result<BinlogPosition> Load();
  // The same with a locking read: a transaction that wrote the row and is
  // still finishing (a commit whose connection broke) is waited for.
  platform::Result<BinlogPosition> LoadAfterWriters();
  // An empty file name is never written: it would read back as "nothing saved".
  platform::Status Save(std::string_view file, uint32_t offset);
  platform::Status Reset();
  // Save's upsert inside the caller's transaction on `session`; logs nothing.
  platform::Status SaveOn(sql::Session& session, std::string_view file, uint32_t offset);

  // The end of the stretch, after a resumed initial copy, in which rows may
  // arrive that the copy already holds (table binlog_replay_end). Load gives
  // the empty position when none is kept.
  platform::Status SaveReplayEnd(std::string_view file, uint32_t offset);
  platform::Result<BinlogPosition> LoadReplayEnd();
  platform::Status ClearReplayEnd();
  // SaveReplayEnd's upsert on `session`, whose table InitReplayEndTable made
  // beforehand (creating it would end the caller's transaction).
  platform::Status InitReplayEndTable();
  platform::Status SaveReplayEndOn(sql::Session& session, std::string_view file, uint32_t offset);

 private:
  platform::Result<std::shared_ptr<sql::Pool>> pool() const;
  platform::Result<BinlogPosition> load(std::string_view select);
  const sql::PoolRef& db_;
};

}  // namespace binlog_sync
