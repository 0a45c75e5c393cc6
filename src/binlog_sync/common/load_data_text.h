#pragma once
// The file of a LOAD DATA LOCAL INFILE as this service writes it: a line per
// row of tab-separated fields, NULL as \N, and tab, newline, backslash and
// NUL escaped by a backslash.

#include <string>
#include <string_view>

namespace binlog_sync {

// "LOAD DATA LOCAL INFILE ... INTO TABLE <qualified> CHARACTER SET <charset>
// ... (<columns>)", reading the file in this format.
std::string LoadDataStatement(std::string_view qualified, std::string_view charset, std::string_view columnList);
// One field's bytes, escaped; the caller writes the tabs and the newline.
void AppendLoadDataField(std::string& out, std::string_view bytes);
inline void AppendLoadDataNull(std::string& out) { out += "\\N"; }

}  // namespace binlog_sync
