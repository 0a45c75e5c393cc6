#pragma once
// Pages of the bulk copy as the file of a LOAD DATA LOCAL INFILE (the text
// of common/load_data_text) in the session's character set (utf8mb4).

#include <string>
#include <string_view>
#include <vector>

#include "binlog_sync/common/load_data_text.h"
#include "binlog_sync/copy/copy_columns.h"
#include "platform/common/error.h"
#include "platform/sqlclient/pool.h"

namespace binlog_sync {

// Whether every column is of a type whose text LOAD DATA takes as the
// copy's INSERT takes its value (BIT and spatial types, for one, are not).
bool LoadDataCopies(const std::vector<ColumnInfo>& columns);
void AppendLoadDataRow(std::string& out, const std::vector<sql::Value>& row);
// The rows of AppendLoadDataRow's text, each of `columns` values (strings and NULLs).
platform::Result<std::vector<std::vector<sql::Value>>> ParseLoadDataRows(std::string_view text, size_t columns);

}  // namespace binlog_sync
