#pragma once
// How a Connector/C handle reaches a server: over TCP or a Unix socket, and
// in clear text or TLS of a given strength. Shared by the SQL pool and the
// replication link, so that both links to a server are made alike.

#include <optional>
#include <string>
#include <string_view>

#include "platform/common/error.h"

struct st_mysql;

namespace platform {

enum class TlsMode {
  kOff,             // clear text
  kRequired,        // encrypted, the certificate not checked
  kVerifyCa,        // the certificate must chain to the CA
  kVerifyIdentity,  // and name the host
};

struct TlsSettings {
  TlsMode mode = TlsMode::kOff;
  std::string ca;    // the CA certificate file; the verify modes need it
  std::string cert;  // an optional client certificate and its key
  std::string key;
};

// The names the TLS variables take ("off", "required", ...).
std::string_view TlsModeName(TlsMode mode);
std::optional<TlsMode> ParseTlsMode(std::string_view name);

// A host that begins with '/' is the path of the server's Unix socket.
inline bool IsSocketPath(std::string_view host) { return !host.empty() && host.front() == '/'; }

// The host and socket arguments of mysql_real_connect for `host`.
struct ConnectTarget {
  const char* host;
  const char* socket;
};
ConnectTarget TargetOf(const std::string& host);

// Sets the transport and the TLS options before mysql_real_connect.
void SetConnectOptions(st_mysql* mysql, const std::string& host, const TlsSettings& tls);

// After the connect of a TCP link: keepalive probes once it has been silent
// for 10 s, every 5 s, three unanswered ones ending it. A session that waits
// for a reply a server will never send (its host restarted, or it gave up
// resending over a lost link) then fails instead of waiting forever. The
// server's kernel answers the probes however long a statement runs, so no
// legitimate statement is cut, as a read time-out would cut it.
void KeepAliveProbes(st_mysql* mysql, const std::string& host);

// After the connect: the error text when the mode asks for TLS and the link
// is in clear text. Connector/C 3.3 refuses a server without TLS by itself
// only when it checks the host name too; in the other modes it falls back,
// after the log-in, and this check ends such a link before any query.
std::optional<std::string> ClearTextRefusal(st_mysql* mysql, const TlsSettings& tls);

// What a connection negotiated, e.g. "TLSv1.3, TLS_AES_256_GCM_SHA384";
// nullopt for a clear-text link.
std::optional<std::string> NegotiatedTls(st_mysql* mysql);

}  // namespace platform
