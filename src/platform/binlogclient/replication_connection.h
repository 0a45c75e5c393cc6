#pragma once
// One replication session on a primary, through Connector/C: the MYSQL
// connection, its session set-up and the binlog dump. Used for transport
// only; event bodies are decoded by our own code from the raw bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/binlogclient/binlog_client.h"
#include "platform/common/error.h"

struct st_mysql;
struct st_mariadb_rpl;
struct st_mariadb_rpl_event;

namespace binlog::detail {

// Why a read or a connect failed: the client error number (2013 for a lost
// connection) or the server's (1236, 4052, ...), and its text.
struct Failure {
  unsigned code = 0;
  std::string text;
};

// Codes that mean the connection, not the request, failed (0: the primary
// ended the stream).
bool IsConnectionLoss(unsigned code);

// How long a read waits for any packet (events and heartbeats alike) before
// the connection counts as lost; 0 when heartbeats are off.
std::chrono::seconds ReadTimeout(const BinlogClientSettings& settings);

// The type code of a raw event (header, body, trailer).
inline uint8_t EventTypeOf(std::span<const uint8_t> raw) { return raw.size() > 4 ? raw[4] : 0; }

// Ends session `id` on the primary from a new short session. A dump thread
// only sees its client gone when it next writes (a heartbeat later), and a
// new dump under the same server id waits for it to end; false and `failure`
// when the KILL could not be sent or was refused.
bool EndSession(const BinlogClientSettings& settings, uint64_t id, Failure* failure);

class ReplicationConnection {
 public:
  // Connects (TCP or socket, TLS as set) and prepares the session for streaming.
  static std::unique_ptr<ReplicationConnection> Connect(const BinlogClientSettings& settings, Failure* failure);
  ~ReplicationConnection();
  ReplicationConnection(const ReplicationConnection&) = delete;
  ReplicationConnection& operator=(const ReplicationConnection&) = delete;

  // The primary's character set name per collation id.
  std::optional<std::unordered_map<uint16_t, std::string>> ReadCollations(Failure* failure);

  // The TLS version and cipher in use; nullopt in clear text.
  std::optional<std::string> NegotiatedTls() const;

  // Registers under the server id and requests the binlog from file:offset,
  // or, with a GTID state, from just past it (file empty, offset 4).
  bool StartDump(const BinlogClientSettings& settings, const std::string& file, uint64_t offset,
                 const std::string& gtidState, Failure* failure);

  // The next event as the primary sent it (header, body, checksum trailer
  // when there is one), valid until the next call; nullopt on failure.
  std::optional<std::span<const uint8_t>> Fetch(Failure* failure);

  // Makes a Fetch blocked in another thread, and every later one, fail at
  // once. Safe to call from any thread while the connection lives.
  void Interrupt();

  // The primary's id of this session, for KILL.
  uint64_t SessionId() const;

 private:
  explicit ReplicationConnection(st_mysql* mysql);
  Failure LastFailure() const;
  // Connected and authenticated, no session set-up; time-outs in seconds, a
  // read time-out of 0 for none.
  static std::unique_ptr<ReplicationConnection> Open(const BinlogClientSettings& settings, unsigned connectTimeout,
                                                     unsigned readTimeout, Failure* failure);
  friend bool EndSession(const BinlogClientSettings& settings, uint64_t id, Failure* failure);

  st_mysql* mysql_;
  st_mariadb_rpl* rpl_ = nullptr;
  st_mariadb_rpl_event* event_ = nullptr;  // reused between fetches
};

}  // namespace binlog::detail
