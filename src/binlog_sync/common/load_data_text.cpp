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
  for (char c : bytes) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
}

}  // namespace binlog_sync
