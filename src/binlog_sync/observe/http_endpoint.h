#pragma once
// A small HTTP/1.1 listener on cpp-httplib: fixed GET paths, one worker
// thread, a few connections waiting at most (past them a connection is
// closed at once), each connection one request with a deadline and a byte
// bound, so that slow or huge requests cannot hold the worker.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/common/error.h"

namespace httplib {
class Server;
}

namespace binlog_sync::observe {

struct Page {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct EndpointLimits {
  std::chrono::milliseconds deadline{2000};  // from accept to the response sent
  size_t requestBytes = 16 * 1024;           // request line and headers
  size_t waiting = 4;                        // connections queued behind the one served
};

class HttpEndpoint {
 public:
  using Handler = std::function<Page()>;

  // Binds host:port and serves `pages` (by path; anything else is 404).
  static platform::Result<std::unique_ptr<HttpEndpoint>> Start(const std::string& host, uint16_t port,
                                                               std::map<std::string, Handler> pages,
                                                               EndpointLimits limits = {});
  ~HttpEndpoint();  // stops listening and joins
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

 private:
  HttpEndpoint() = default;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
};

}  // namespace binlog_sync::observe
