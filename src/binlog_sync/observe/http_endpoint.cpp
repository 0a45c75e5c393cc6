/*
 * Serves a fixed set of GET pages over HTTP with two threads, one that accepts connections and one
 * that answers them. Start binds the port, launches the listener and waits until it runs. For each
 * accepted connection cpp-httplib queues a job on BoundedQueue, and that job ends in
 * Server::process_and_close_socket, where a BoundedStream applies the time and byte limits. A
 * refused connection runs the same job with tRefuse set, so its socket is still closed.
 */
#include "binlog_sync/observe/http_endpoint.h"

#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace binlog_sync::observe {
namespace {

using Clock = std::chrono::steady_clock;

// The socket of one connection, every read and write bounded by the
// connection's deadline and its reads by a byte budget.
class BoundedStream final : public httplib::Stream {
 public:
  // The deadline is fixed when the stream is built, which is when the worker takes the connection
  // up, so time spent in the queue does not count against it.
  BoundedStream(int sock, const EndpointLimits& limits)
      : sock_(sock), deadline_(Clock::now() + limits.deadline), readBudget_(limits.requestBytes) {}

  bool is_readable() const override { return readBudget_ > 0 && wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    if (readBudget_ == 0 || !wait(POLLIN)) return -1;
    // Asks for no more than the budget has left: with 16384 bytes allowed and 16000 used, a
    // 4096-byte read gets at most 384. At zero the next read fails, which ends the request.
    const ssize_t n = ::recv(sock_, ptr, std::min(size, readBudget_), 0);
    if (n > 0) readBudget_ -= static_cast<size_t>(n);
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!wait(POLLOUT)) return -1;
    // Without MSG_NOSIGNAL a client that has hung up would raise SIGPIPE, which by default ends
    // the process.
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return sock_; }

 private:
  bool wait(short events) const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    // The time left is worked out anew on each call, so many small reads share one deadline: 1500
    // ms into a 2000 ms limit, poll waits at most 500 ms. A negative timeout would make poll wait
    // without end, hence the early return.
    if (left <= 0) return false;
    pollfd p{sock_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0 && (p.revents & events) != 0;
  }

  int sock_;
  Clock::time_point deadline_;
  size_t readBudget_;
};

// Set while a connection is to be closed unserved.
thread_local bool tRefuse = false;

class Server final : public httplib::Server {
 public:
  explicit Server(EndpointLimits limits) : limits_(limits) {}

 private:
  // One request per connection, under the connection's bounds.
  bool process_and_close_socket(socket_t sock) override {
    bool ok = false;
    if (!tRefuse) {
      BoundedStream stream(sock, limits_);
      bool closed = false;
      ok = process_request(stream, true, closed, nullptr);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  EndpointLimits limits_;
};

// One worker; past `waiting` queued connections a new one is closed on the
// accepting thread, unserved. At shutdown the queued ones are closed too.
class BoundedQueue final : public httplib::TaskQueue {
 public:
  explicit BoundedQueue(size_t waiting) : waiting_(waiting), worker_([this] { run(); }) {
    pthread_setname_np(worker_.native_handle(), "metrics-http");
  }
  // Only waiting jobs count, not the one being run: with a bound of 4, one connection is served,
  // four wait and the next is refused. The refusal runs after the lock is released, so closing a
  // socket does not hold up the worker.
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!stopping_ && jobs_.size() < waiting_) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    refuse(fn);
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so the worker cannot miss it between testing its condition and going
      // to sleep.
      stopping_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

 private:
  // Runs the job instead of dropping it, because the job is what closes the socket. The flag is
  // per thread, so a refusal on the accepting thread leaves the request the worker is serving
  // untouched.
  static void refuse(const std::function<void()>& fn) {
    tRefuse = true;
    fn();
    tRefuse = false;
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      bool stopping = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue after the wait means shutdown. Jobs still queued at that point are taken
        // out one by one first and refused below.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        stopping = stopping_;
      }
      if (stopping) refuse(fn);
      else fn();
    }
  }

  const size_t waiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Declared last because members are initialised in order of declaration: the thread starts in
  // run() at once and needs the mutex, condition, queue and flag to exist.
  std::thread worker_;
};

}  // namespace

platform::Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Start(const std::string& host, uint16_t port,
                                                                    std::map<std::string, Handler> pages,
                                                                    EndpointLimits limits) {
  std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint());
  auto server = std::make_unique<Server>(limits);
  server->new_task_queue = [waiting = limits.waiting] { return new BoundedQueue(waiting); };
  server->set_payload_max_length(limits.requestBytes);
  server->set_keep_alive_max_count(1);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count();
  // The library's timeout is given in whole seconds here, so a 500 ms deadline would become 0; it
  // is raised to 1. BoundedStream applies the exact deadline.
  server->set_read_timeout(std::max<time_t>(1, seconds));
  server->set_write_timeout(std::max<time_t>(1, seconds));
  for (auto& [path, handler] : pages) {
    server->Get(path, [handler = std::move(handler)](const httplib::Request&, httplib::Response& res) {
      Page page = handler();
      res.status = page.status;
      res.set_content(std::move(page.body), page.contentType.c_str());
    });
  }
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) res.set_content("not found\n", "text/plain");
  });
  // Binding on the caller's thread lets a port already in use come back as an error from Start.
  if (!server->bind_to_port(host, port)) {
    return platform::Error(fmt::format("cannot listen on {}:{}: {}", host, port, std::strerror(errno)));
  }
  endpoint->server_ = std::move(server);
  httplib::Server* s = endpoint->server_.get();
  endpoint->listener_ = std::thread([s] { s->listen_after_bind(); });
  // Linux limits a thread name to 15 characters; a longer one is rejected and the thread keeps its
  // old name.
  pthread_setname_np(endpoint->listener_.native_handle(), "metrics-listen");
  // A stop before the listener runs would not reach it.
  for (int waited = 0; !s->is_running(); ++waited) {
    if (waited == 5000) return platform::Error(fmt::format("the listener on {}:{} did not start", host, port));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return endpoint;
}

// stop() makes listen_after_bind return, so it has to come before the join. After a failed bind
// both members are still empty and nothing happens.
HttpEndpoint::~HttpEndpoint() {
  if (server_) server_->stop();
  if (listener_.joinable()) listener_.join();
}

}  // namespace binlog_sync::observe
