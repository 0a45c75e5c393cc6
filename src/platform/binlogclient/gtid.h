#pragma once
// MariaDB global transaction ids and the state they make: the last GTID of
// each replication domain, written "domain-server-seq" and comma-joined.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace binlog {

struct Gtid {
  uint32_t domain = 0;
  uint32_t serverId = 0;
  uint64_t sequence = 0;
  std::string Text() const;
  bool operator==(const Gtid&) const = default;
};

class GtidState {
 public:
  // Empty text is the empty state; nullopt for anything but "d-s-n" items
  // joined by commas, each domain once.
  static std::optional<GtidState> Parse(std::string_view text);

  // `gtid` becomes its domain's last one.
  void Record(const Gtid& gtid) { gtids_[gtid.domain] = gtid; }
  const Gtid* Find(uint32_t domain) const;
  bool empty() const { return gtids_.empty(); }
  const std::map<uint32_t, Gtid>& gtids() const { return gtids_; }
  // Domains in ascending order, as the server writes them.
  std::string Text() const;
  bool operator==(const GtidState&) const = default;

 private:
  std::map<uint32_t, Gtid> gtids_;
};

}  // namespace binlog
