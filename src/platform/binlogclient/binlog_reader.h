#pragma once
// One stream: the reader thread that fetches, decodes and queues events,
// follows the position and reconnects after a lost connection.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/binlogclient/binlog_client.h"
#include "platform/binlogclient/decoder.h"
#include "platform/binlogclient/event_queue.h"
#include "platform/binlogclient/replication_connection.h"

namespace binlog::detail {

class BinlogReader final : public BinlogStream {
 public:
  // Takes over a connection whose dump request has been sent.
  BinlogReader(const BinlogClientSettings& settings, std::unique_ptr<ReplicationConnection> conn,
               EventDecoder decoder, std::string file, uint64_t offset, std::string gtidStart = "");
  ~BinlogReader() override;

  // Starts the reader thread and waits (bounded) for the stream's first
  // event or error, so that a bad start position fails here.
  platform::Status Start();

  platform::Result<Event> FetchEvent(std::chrono::steady_clock::time_point deadline) override;
  StreamStats Stats() const override;
  // Any thread: the FetchEvent waiting now, or the next one, returns at once.
  void Wake() { queue_.Wake(); }

  // Ends the stream: wakes a blocked read or wait, joins the reader and
  // releases the connection. Later FetchEvent calls fail. Idempotent.
  void Stop();

 private:
  void Run();
  void RunUntilEnd();
  // Fetches, decodes and queues events until the stream fails or is closed.
  // Gives the failure of the transport, or nullopt when done.
  std::optional<Failure> Stream();
  void Track(const Event& event);
  // A lost connection after a silence as long as the read time-out: says so.
  void ExplainSilence(Failure& failure, std::chrono::nanoseconds readSince) const;
  bool Reconnect(const Failure& loss);
  std::unique_ptr<ReplicationConnection> OpenAtPosition(Failure* failure);
  std::string Where() const;
  void SetWhere();  // where_ = Where(), without a new allocation
  void Log(LogLevel level, const std::string& line) const;

  const BinlogClientSettings settings_;
  EventQueue queue_;
  EventDecoder decoder_;
  std::thread thread_;

  std::mutex connMutex_;  // guards conn_ against Interrupt from Stop
  std::unique_ptr<ReplicationConnection> conn_;

  // Reader thread only: the position just past the last event read.
  std::string file_;
  uint64_t offset_;
  bool sawRotate_ = false;
  const std::string gtidStart_;  // the connect state of a start by GTID
  std::string where_;  // "file:offset" of the event being decoded

  std::atomic<uint64_t> heartbeats_{0};
  std::atomic<size_t> tableMapsCached_{0};
  std::atomic<uint64_t> reconnects_{0};
};

}  // namespace binlog::detail
