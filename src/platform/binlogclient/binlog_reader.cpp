#include "platform/binlogclient/binlog_reader.h"

#include <fmt/format.h>
#include <pthread.h>
#include <time.h>

#include <variant>

namespace binlog::detail {
namespace {

// How long Start waits for the primary's answer to the dump request; the
// opening ROTATE_EVENT (or the refusal of the position) comes at once.
constexpr std::chrono::seconds kFirstEventWait{10};

// ER_MASTER_FATAL_ERROR_READING_BINLOG: the primary refused the start.
constexpr unsigned kFatalReadError = 1236;

// Read before every fetch, so the cheap clock (a few ms coarse): the time-out
// it is held against counts whole seconds.
std::chrono::nanoseconds CoarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

BinlogReader::BinlogReader(const BinlogClientSettings& settings, std::unique_ptr<ReplicationConnection> conn,
                           EventDecoder decoder, std::string file, uint64_t offset, std::string gtidStart)
    : settings_(settings),
      queue_(settings.queueCapacity, settings.queueByteCapacity),
      decoder_(std::move(decoder)),
      conn_(std::move(conn)),
      file_(std::move(file)),
      offset_(offset),
      gtidStart_(std::move(gtidStart)) {}

BinlogReader::~BinlogReader() { Stop(); }

platform::Status BinlogReader::Start() {
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), "binlog-reader");
  queue_.WaitForAny(std::chrono::steady_clock::now() + kFirstEventWait);
  if (auto failure = queue_.FailureBeforeAnyEvent()) {
    Stop();
    return failure;
  }
  return platform::Ok();
}

platform::Result<Event> BinlogReader::FetchEvent(std::chrono::steady_clock::time_point deadline) {
  return queue_.Pop(deadline);
}

StreamStats BinlogReader::Stats() const {
  StreamStats stats;
  stats.queuedEvents = queue_.eventsHeld();
  stats.queuedBytes = queue_.bytesHeld();
  stats.peakQueuedBytes = queue_.peakBytesHeld();
  stats.readerWaitingForRoom = queue_.producerWaiting();
  stats.heartbeats = heartbeats_.load(std::memory_order_relaxed);
  stats.tableMapsCached = tableMapsCached_.load(std::memory_order_relaxed);
  stats.reconnects = reconnects_.load(std::memory_order_relaxed);
  return stats;
}

void BinlogReader::Stop() {
  queue_.Close();
  std::optional<uint64_t> live;
  {
    std::lock_guard lock(connMutex_);
    if (conn_) {
      live = conn_->SessionId();
      conn_->Interrupt();
    }
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(connMutex_);
    conn_.reset();
  }
  // Else the primary keeps the dump thread until its next heartbeat, and the
  // next start under this server id waits for it.
  if (Failure failure; live && !EndSession(settings_, *live, &failure) && !IsConnectionLoss(failure.code)) {
    Log(LogLevel::kWarn, fmt::format("could not end the binlog dump session {} on {}:{}: {} (error {})", *live,
                                     settings_.host, settings_.port, failure.text, failure.code));
  }
}

void BinlogReader::Run() {
  RunUntilEnd();
  // An ended stream holds no connection, whether or not Close follows.
  std::lock_guard lock(connMutex_);
  conn_.reset();
}

void BinlogReader::RunUntilEnd() {
  for (;;) {
    std::optional<Failure> failure = Stream();
    if (!failure || queue_.closed()) return;
    if (failure->code == kFatalReadError && !gtidStart_.empty() && !sawRotate_) {
      queue_.Fail(platform::Error(fmt::format(
          "the primary {}:{} does not hold the GTID state {} (a GTID purged, or never written there): {} (error {})",
          settings_.host, settings_.port, gtidStart_, failure->text, failure->code)));
      return;
    }
    if (!IsConnectionLoss(failure->code)) {
      queue_.Fail(platform::Error(fmt::format("binlog stream from {}:{} failed at {}: {} (error {})", settings_.host,
                                              settings_.port, Where(), failure->text, failure->code)));
      return;
    }
    if (!sawRotate_) {
      queue_.Fail(platform::Error(fmt::format("connection to {}:{} lost before the stream began: {} (error {})",
                                              settings_.host, settings_.port, failure->text, failure->code)));
      return;
    }
    if (!Reconnect(*failure)) return;
  }
}

std::optional<Failure> BinlogReader::Stream() {
  Failure failure;
  for (;;) {
    const std::chrono::nanoseconds readSince = CoarseNow();
    std::optional<std::span<const uint8_t>> raw = conn_->Fetch(&failure);
    if (!raw) {
      ExplainSilence(failure, readSince);
      return failure;
    }
    // A heartbeat only shows that the link lives. Its position is the
    // primary's, not one of an event read, so it moves nothing.
    if (EventTypeOf(*raw) == kHeartbeatEvent) {
      heartbeats_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    Event* event = queue_.Reserve(raw->size());
    if (!event) return std::nullopt;
    SetWhere();
    if (platform::Status status = decoder_.DecodeInto(*raw, *event, where_)) {
      // The decoder's text names the event, its type and where it lies.
      queue_.Fail(status->Wrap("failed to decode binlog event"));
      return std::nullopt;
    }
    Track(*event);
    if (const uint8_t type = event->header.type; type == kTableMapEvent || type == kXidEvent || type == kGtidEvent) {
      tableMapsCached_.store(decoder_.cachedTableMaps(), std::memory_order_relaxed);
    }
    queue_.Publish();
  }
}

void BinlogReader::ExplainSilence(Failure& failure, std::chrono::nanoseconds readSince) const {
  const std::chrono::seconds timeout = ReadTimeout(settings_);
  if (timeout.count() == 0 || !IsConnectionLoss(failure.code)) return;
  // Less a tick of the coarse clock.
  if (CoarseNow() - readSince < timeout - std::chrono::milliseconds(20)) return;
  failure.text = fmt::format("nothing received, not even a heartbeat, for {} s ({})", timeout.count(), failure.text);
}

void BinlogReader::Track(const Event& event) {
  // The header position comes first: a real ROTATE_EVENT's own position lies
  // in the file it ends, and its body then names the next file.
  if (event.header.logPos != 0) offset_ = event.header.logPos;
  if (const auto* rotate = std::get_if<RotateEvent>(&event.body)) {
    file_ = rotate->nextFile;
    offset_ = rotate->position;
    sawRotate_ = true;
  }
}

bool BinlogReader::Reconnect(const Failure& loss) {
  Log(LogLevel::kWarn, fmt::format("binlog connection to {}:{} lost at {}: {}; reconnecting every {} ms",
                                   settings_.host, settings_.port, Where(), loss.text,
                                   settings_.reconnectDelay.count()));
  {
    std::lock_guard lock(connMutex_);
    conn_.reset();
  }
  // The decoder keeps its table maps: the stream resumes where it broke off,
  // possibly inside a transaction whose TABLE_MAP_EVENT was already read.
  for (int attempt = 1;; ++attempt) {
    if (queue_.SleepUnlessClosed(settings_.reconnectDelay)) return false;
    Log(LogLevel::kInfo, fmt::format("binlog reconnect attempt {} to {}:{} at {}", attempt, settings_.host,
                                     settings_.port, Where()));
    Failure failure;
    std::unique_ptr<ReplicationConnection> conn = OpenAtPosition(&failure);
    if (!conn) {
      Log(LogLevel::kWarn, fmt::format("binlog reconnect attempt {} failed: {} (error {})", attempt, failure.text,
                                       failure.code));
      continue;
    }
    {
      std::lock_guard lock(connMutex_);
      if (queue_.closed()) return false;
      conn_ = std::move(conn);
    }
    reconnects_.fetch_add(1, std::memory_order_relaxed);
    Log(LogLevel::kInfo, fmt::format("binlog reconnected to {}:{} at {}", settings_.host, settings_.port, Where()));
    return true;
  }
}

std::unique_ptr<ReplicationConnection> BinlogReader::OpenAtPosition(Failure* failure) {
  std::unique_ptr<ReplicationConnection> conn = ReplicationConnection::Connect(settings_, failure);
  if (!conn || !conn->StartDump(settings_, file_, offset_, "", failure)) return nullptr;
  return conn;
}

void BinlogReader::SetWhere() {
  // Runs for every event: the "file:" prefix is kept while the file stays.
  const size_t prefix = file_.size() + 1;
  if (where_.size() < prefix || where_[file_.size()] != ':' || where_.compare(0, file_.size(), file_) != 0) {
    where_.assign(file_);
    where_ += ':';
  } else {
    where_.resize(prefix);
  }
  fmt::format_int digits(offset_);
  where_.append(digits.data(), digits.size());
}

std::string BinlogReader::Where() const { return fmt::format("{}:{}", file_, offset_); }

void BinlogReader::Log(LogLevel level, const std::string& line) const {
  if (settings_.log) settings_.log(level, line);
}

}  // namespace binlog::detail
