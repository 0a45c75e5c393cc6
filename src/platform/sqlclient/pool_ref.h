#pragma once
// A pool reference that one holder may replace while others read it: every
// holder takes the current pool at each use.

#include <memory>
#include <mutex>
#include <utility>

#include "platform/sqlclient/pool.h"

namespace sql {

class PoolRef {
 public:
  explicit PoolRef(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  std::shared_ptr<Pool> Get() const {
    std::lock_guard lock(mu_);
    return pool_;
  }
  // Makes `next` current and gives back the pool it replaced.
  std::shared_ptr<Pool> Replace(std::shared_ptr<Pool> next) {
    std::lock_guard lock(mu_);
    std::swap(pool_, next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace sql
