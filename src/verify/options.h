#pragma once
// The verifier's command line.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/common/error.h"

namespace verify {

struct TableRef {
  std::string database;
  std::string table;
};

struct Options {
  std::vector<std::string> databases;  // empty and no tables: the replicated schema
  bool all = false;                    // every database the initial copy copies
  std::vector<TableRef> tables;
  bool printRepair = false;
  bool help = false;
  // Given: they win over the settings' ports.
  std::optional<uint16_t> primaryPort;
  std::optional<uint16_t> secondaryPort;
  // Chunks are sized so that one checksum query takes about this long.
  std::chrono::milliseconds chunkTime{500};
  // How often a differing chunk is compared again once the service has caught up.
  int rechecks = 3;
  // How long to wait for the service to reach a position before comparing anyway.
  std::chrono::seconds catchUpTimeout{60};
  // Comparing pauses while the service is further behind than this.
  uint64_t maxLagBytes = 64ull << 20;
  // Smallest range that is compared row by row instead of split further.
  int64_t leafRows = 256;
};

platform::Result<Options> ParseOptions(const std::vector<std::string>& args);
const char* Usage();

}  // namespace verify
