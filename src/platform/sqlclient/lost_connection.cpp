#include "platform/sqlclient/lost_connection.h"

#include <errmsg.h>
#include <mysqld_error.h>

namespace sql {
namespace {

bool IsLostLink(unsigned code) {
  switch (code) {
    // The client library's: no connection made, or the one in use broke.
    case CR_SOCKET_CREATE_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_IPSOCK_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SERVER_LOST:
    case CR_SSL_CONNECTION_ERROR:
    case CR_MALFORMED_PACKET:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    // The server's: our session was ended, the server is going down, or its
    // side of the link failed.
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NET_READ_ERROR:
    case ER_NET_READ_INTERRUPTED:
    case ER_NET_ERROR_ON_WRITE:
    case ER_NET_WRITE_INTERRUPTED:
    // Someone else's KILL QUERY of our statement: it did not run, and runs
    // again on a new session (a stop's own cancel comes as a stop).
    case ER_QUERY_INTERRUPTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsLostConnection(const platform::Error& err) {
  if (err.IsStopped()) return false;
  if (err.code() != 0) return IsLostLink(err.code());
  return err.kind() == platform::ErrorKind::kLostConnection;
}

}  // namespace sql
