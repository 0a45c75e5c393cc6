#pragma once
// Waiting on state instead of for a fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Asks `done` every `poll` until it holds or `limit` passes, then once more;
// true when it held.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30),
                      std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace testsupport
