/*
 * Writes the LOAD DATA statement and the field text it reads; the separators and escape character
 * in the statement must match the bytes escaped below.
 */
#include "binlog_sync/common/load_data_text.h"

#include <fmt/format.h>

namespace binlog_sync {

std::string LoadDataStatement(std::string_view qualified, std::string_view charset, std::string_view columnList) {
  return fmt::format(
      "LOAD DATA LOCAL INFILE 'page' INTO TABLE {} CHARACTER SET {} FIELDS TERMINATED BY '\\t' "
      "ESCAPED BY '\\\\' LINES TERMINATED BY '\\n' ({})",
      qualified, charset, columnList);
}

void AppendLoadDataField(std::string& out, std::string_view bytes) {
  // Runs without a byte to escape go in whole: most fields have none.
  size_t run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char* escaped = nullptr;
    switch (bytes[i]) {
      case '\\': escaped = "\\\\"; break;
      case '\t': escaped = "\\t"; break;
      case '\n': escaped = "\\n"; break;
      case '\0': escaped = "\\0"; break;
      // This continues the for loop, so an ordinary byte just lengthens the run.
      default: continue;
    }
    // For a, tab, b: "a" is flushed here, then the two-character escape, and "b" goes out after
    // the loop.
    out.append(bytes.data() + run, i - run);
    out.append(escaped, 2);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

}  // namespace binlog_sync
