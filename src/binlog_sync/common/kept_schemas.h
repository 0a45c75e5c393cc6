#pragma once
// Which of the primary's databases are kept in step on the secondary.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace binlog_sync {

// The schema whose rows stream when no list is given.
inline constexpr std::string_view kReplicatedSchema = "velmora";

// With a list (BINLOG_SYNC_SCHEMAS), those databases alone are copied and
// their rows and statements stream. Without one, every database is copied,
// the rows of kReplicatedSchema alone stream and every statement runs.
class KeptSchemas {
 public:
  KeptSchemas() = default;
  explicit KeptSchemas(std::vector<std::string> listed) : listed_(std::move(listed)) {}

  const std::optional<std::vector<std::string>>& listed() const { return listed_; }
  bool Copies(std::string_view db) const { return !listed_ || Listed(db); }
  bool StreamsRows(std::string_view db) const { return listed_ ? Listed(db) : db == kReplicatedSchema; }
  // `target` is the statement's database, nullopt when it cannot be told:
  // such a statement runs, as one does without a list.
  bool RunsStatement(const std::optional<std::string>& target) const {
    return !listed_ || !target || Listed(*target);
  }
  // The databases whose rows stream.
  std::vector<std::string> Streamed() const {
    return listed_ ? *listed_ : std::vector<std::string>{std::string(kReplicatedSchema)};
  }

 private:
  bool Listed(std::string_view db) const { return std::find(listed_->begin(), listed_->end(), db) != listed_->end(); }

  std::optional<std::vector<std::string>> listed_;
};

}  // namespace binlog_sync
