/*
 * Implements the client that attaches to a MariaDB primary and hands out its binlog stream. Both
 * ways of starting meet in one routine, which connects, requests the dump and passes the
 * connection and a prepared decoder to a reader; from then on the reader does the streaming and
 * the reconnecting. The client owns that reader, and the stream pointer a caller gets is the
 * reader itself. One mutex orders starts and closes, and a second one lets a wake get through
 * while a start is connecting.
 */
#include "platform/binlogclient/binlog_client.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/binlogclient/binlog_reader.h"
#include "platform/binlogclient/decoder.h"
#include "platform/binlogclient/replication_connection.h"

namespace binlog {
namespace {

// The smallest offset of an event: just past the binlog file's magic bytes.
constexpr uint32_t kFirstEventOffset = 4;

class MariaDbBinlogClient final : public BinlogClient {
 public:
  explicit MariaDbBinlogClient(BinlogClientSettings settings) : settings_(std::move(settings)) {}
  ~MariaDbBinlogClient() override { Close(); }

  platform::Result<BinlogStream*> StartStreaming(std::string file, uint32_t offset) override {
    return start(std::move(file), std::max(offset, kFirstEventOffset), "");
  }

  platform::Result<BinlogStream*> StartStreamingAtGtid(std::string gtidState) override {
    // The primary takes an empty file name at the first offset as "by the connect state".
    return start("", kFirstEventOffset, std::move(gtidState));
  }

  void Close() override {
    std::lock_guard lock(mutex_);
    // reader_ is replaced only with both mutexes held, so either one is enough to read it.
    if (reader_) reader_->Stop();
    closed_ = true;
  }

  void WakeStream() override {
    std::lock_guard lock(readerMutex_);
    if (reader_) reader_->Wake();
  }

 private:
  platform::Result<BinlogStream*> start(std::string file, uint32_t offset, std::string gtidState) {
    std::lock_guard lock(mutex_);
    // A reader kept after Close does not count as streaming, hence the flag. A stream that ended
    // with an error still counts until Close is called.
    if (reader_ && !closed_) return platform::Error("binlog client is already streaming");

    detail::Failure failure;
    std::unique_ptr<detail::ReplicationConnection> conn = detail::ReplicationConnection::Connect(settings_, &failure);
    if (!conn) return ConnectError(failure);
    // Taken now for the log line below, since the connection moves into the reader.
    const auto tls = conn->NegotiatedTls();
    // Read before the dump is requested: after that the connection carries the binlog and can take
    // no more queries.
    auto collations = conn->ReadCollations(&failure);
    if (!collations) return ConnectError(failure);
    EventDecoder decoder;
    decoder.SetCollations(std::move(*collations));
    if (!conn->StartDump(settings_, file, offset, gtidState, &failure)) return ConnectError(failure);

    auto reader = std::make_unique<detail::BinlogReader>(settings_, std::move(conn), std::move(decoder), file, offset,
                                                         gtidState);
    // On failure the new reader is destroyed here, while reader_ and closed_ stay as they were, so
    // another start may follow.
    if (platform::Status status = reader->Start()) return *status;
    {
      std::lock_guard readerLock(readerMutex_);
      // Destroys the previous reader, and with it the stream pointer an earlier start returned.
      reader_ = std::move(reader);
    }
    closed_ = false;
    if (settings_.log) {
      const std::string at = gtidState.empty() ? fmt::format("{}:{}", file, offset) : "GTID " + gtidState;
      settings_.log(LogLevel::kInfo,
                    fmt::format("binlog streaming started from {}:{} at {}", settings_.host, settings_.port, at));
      if (tls) settings_.log(LogLevel::kInfo, fmt::format("binlog link to {}:{} uses {}", settings_.host,
                                                          settings_.port, *tls));
    }
    return static_cast<BinlogStream*>(reader_.get());
  }

  platform::Error ConnectError(const detail::Failure& failure) const {
    return platform::Error(fmt::format("failed to stream from {}:{}: {} (error {})", settings_.host, settings_.port,
                                       failure.text, failure.code));
  }

  const BinlogClientSettings settings_;
  std::mutex mutex_;
  // Held only to replace reader_ or to wake it: a wake never waits for a
  // connect, which holds mutex_.
  std::mutex readerMutex_;
  // Kept after Close so that a FetchEvent woken by Close can still return.
  std::unique_ptr<detail::BinlogReader> reader_;
  // True before the first start and after Close; cleared only once a reader has started
  // successfully.
  bool closed_ = true;
};

}  // namespace

// Checks the settings before a client exists, so that an unusable flavor or id fails here and not
// at the first connect.
platform::Result<std::unique_ptr<BinlogClient>> BinlogClient::Create(BinlogClientSettings settings) {
  if (settings.flavor != "mariadb") {
    return platform::Error(fmt::format("unsupported binlog flavor \"{}\"", settings.flavor));
  }
  if (settings.serverId == 0) return platform::Error("binlog client server id must not be 0");
  return std::unique_ptr<BinlogClient>(new MariaDbBinlogClient(std::move(settings)));
}

}  // namespace binlog
