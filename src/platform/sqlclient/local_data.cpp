/*
 * Answers the server's request for a LOAD DATA LOCAL file from bytes in memory. Install registers
 * the four callbacks with the library; Init turns the request down unless bytes were offered, Read
 * hands them out from the front, and End withdraws them. The file name the server sends is
 * ignored.
 */
#include "platform/sqlclient/local_data.h"

#include "platform/sqlclient/pool.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <cstring>

namespace sql::detail {

void LocalData::Install(MYSQL* mysql, LocalData* self) {
  mysql_set_local_infile_handler(mysql, &LocalData::Init, &LocalData::Read, &LocalData::End, &LocalData::Error, self);
}

int LocalData::Init(void** handle, const char*, void* self) {
  auto* data = static_cast<LocalData*>(self);
  *handle = data;
  return data->offered_ ? 0 : 1;
}

int LocalData::Read(void* handle, char* buffer, unsigned int length) {
  auto* data = static_cast<LocalData*>(handle);
  // With 10 bytes offered and a buffer of 4, successive calls give 4, 4, 2 and then 0, which the
  // library takes as the end of the file.
  const size_t n = std::min<size_t>(length, data->bytes_.size());
  std::memcpy(buffer, data->bytes_.data(), n);
  data->bytes_.remove_prefix(n);
  return static_cast<int>(n);
}

void LocalData::End(void* handle) { static_cast<LocalData*>(handle)->Withdraw(); }

int LocalData::Error(void*, char* message, unsigned int length) {
  constexpr const char* kRefused = "no local data was offered for this statement";
  if (length > 0) {
    std::strncpy(message, kRefused, length - 1);
    message[length - 1] = '\0';
  }
  return CR_UNKNOWN_ERROR;
}

}  // namespace sql::detail

namespace sql {

bool IsLocalDataRefused(const platform::Error& err) {
  return err.code() == ER_NOT_ALLOWED_COMMAND || err.code() == ER_LOAD_INFILE_CAPABILITY_DISABLED;
}

}  // namespace sql
