#pragma once
// A MariaDB replication client: attaches to a primary as a replica and
// delivers its binlog as decoded events. Reading and decoding run on a reader
// thread of the client's own, ahead of the caller, into a bounded queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/binlogclient/events.h"
#include "platform/common/connect_options.h"
#include "platform/common/error.h"

namespace binlog {

enum class LogLevel { kInfo, kWarn, kError };

struct BinlogClientSettings {
  std::string flavor = "mariadb";
  uint32_t serverId = 0;  // 0 is refused
  std::string host = "127.0.0.1";  // or a Unix socket path
  uint16_t port = 3306;
  platform::TlsSettings tls;
  std::string user;
  std::string password;
  // Diagnostic lines (start, rotation, connection loss, reconnection); never
  // given the password. Optional.
  std::function<void(LogLevel, std::string_view)> log;
  size_t queueCapacity = 4096;                      // decoded events read ahead
  uint64_t queueByteCapacity = 64ull << 20;         // their bytes as received; a larger event still passes alone
  std::chrono::milliseconds reconnectDelay{1000};  // pause before each reconnect
  // The primary sends a heartbeat after this long without an event; when
  // nothing at all arrives for heartbeatMissesAllowed periods (whole seconds,
  // rounded up) the connection counts as lost and is made again. 0: no
  // heartbeats and no read time-out.
  std::chrono::milliseconds heartbeatPeriod{5000};
  unsigned heartbeatMissesAllowed = 3;
};

// What a stream holds and has seen, for diagnostics. Safe to read from any
// thread while the stream runs.
struct StreamStats {
  size_t queuedEvents = 0;
  uint64_t queuedBytes = 0;
  uint64_t peakQueuedBytes = 0;  // never below the most the queue held at once
  bool readerWaitingForRoom = false;
  uint64_t heartbeats = 0;       // received and consumed; never delivered as events
  size_t tableMapsCached = 0;    // by the decoder, after its last event
  uint64_t reconnects = 0;
};

class BinlogStream {
 public:
  virtual ~BinlogStream() = default;
  // The next event; or an error whose IsDeadlineExceeded() is true when the
  // deadline passed first; or an error, after which every call fails. Events
  // read before an error are delivered before it. One caller thread at a
  // time; Close from another thread wakes it.
  virtual platform::Result<Event> FetchEvent(std::chrono::steady_clock::time_point deadline) = 0;
  virtual StreamStats Stats() const = 0;
};

class BinlogClient {
 public:
  // Creates the client without connecting.
  static platform::Result<std::unique_ptr<BinlogClient>> Create(BinlogClientSettings settings);
  virtual ~BinlogClient() = default;

  // Connects, registers under the server id and requests the binlog from
  // file:offset (an offset below 4 is raised to 4; an empty name starts at the
  // oldest binlog the primary holds). Fails if already streaming, and with
  // the primary's own text when it refuses the position. A lost connection is
  // handled inside the stream: the client reconnects at the position just past
  // the last event read, every reconnectDelay, without limit. The stream stays
  // owned by the client; after Close its FetchEvent fails, and it lives until
  // the next StartStreaming or the client's end.
  virtual platform::Result<BinlogStream*> StartStreaming(std::string file, uint32_t offset) = 0;
  // The same from just past `gtidState` ("d-s-n,..."), the connect state of a
  // replica in strict mode: the primary refuses a GTID it does not hold, and
  // the error names it. Reconnects go on by file:offset, which stays exact
  // inside a transaction.
  virtual platform::Result<BinlogStream*> StartStreamingAtGtid(std::string gtidState) = 0;

  // Ends the stream and the reader promptly, also while it is blocked in a
  // read or waiting to reconnect, and releases the connection. Safe to call
  // more than once, and from another thread than FetchEvent's.
  virtual void Close() = 0;

  // Any thread: the stream's FetchEvent waiting now, or its next one when
  // none waits, returns at once, with an event when one is ready and else
  // its deadline outcome; the stream goes on. Lets a stop asked for on
  // another thread be seen without waiting out the deadline.
  virtual void WakeStream() = 0;
};

}  // namespace binlog
