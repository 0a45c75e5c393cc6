#include "platform/common/connect_options.h"

#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

std::string_view TlsModeName(TlsMode mode) {
  switch (mode) {
    case TlsMode::kOff: return "off";
    case TlsMode::kRequired: return "required";
    case TlsMode::kVerifyCa: return "verify-ca";
    case TlsMode::kVerifyIdentity: return "verify-identity";
  }
  return "off";
}

std::optional<TlsMode> ParseTlsMode(std::string_view name) {
  for (TlsMode mode : {TlsMode::kOff, TlsMode::kRequired, TlsMode::kVerifyCa, TlsMode::kVerifyIdentity}) {
    if (name == TlsModeName(mode)) return mode;
  }
  return std::nullopt;
}

ConnectTarget TargetOf(const std::string& host) {
  if (IsSocketPath(host)) return {"localhost", host.c_str()};
  return {host.c_str(), nullptr};
}

void SetConnectOptions(MYSQL* mysql, const std::string& host, const TlsSettings& tls) {
  unsigned protocol = IsSocketPath(host) ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  if (tls.mode == TlsMode::kOff) return;
  auto orNull = [](const std::string& path) { return path.empty() ? nullptr : path.c_str(); };
  // The chain is checked when a CA is given, so `required` passes none.
  const char* ca = tls.mode == TlsMode::kRequired ? nullptr : orNull(tls.ca);
  mysql_ssl_set(mysql, orNull(tls.key), orNull(tls.cert), ca, nullptr, nullptr);
  // After mysql_ssl_set, which turns TLS off again when given no file. With
  // it a server without TLS fails the connect instead of falling back.
  my_bool on = 1;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
  // The host name is checked only with this option. Set either way, since
  // newer clients default it to on.
  my_bool verifyName = tls.mode == TlsMode::kVerifyIdentity;
  mysql_optionsv(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verifyName);
}

void KeepAliveProbes(MYSQL* mysql, const std::string& host) {
  if (IsSocketPath(host)) return;
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  if (fd < 0) return;
  // Best effort: without them the link behaves as the system's defaults say.
  const int on = 1, idleSeconds = 10, intervalSeconds = 5, probes = 3;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::optional<std::string> ClearTextRefusal(MYSQL* mysql, const TlsSettings& tls) {
  if (tls.mode == TlsMode::kOff || mysql_get_ssl_cipher(mysql) != nullptr) return std::nullopt;
  return "SSL connection error: SSL is required, but the server does not support it";
}

std::optional<std::string> NegotiatedTls(MYSQL* mysql) {
  const char* cipher = mysql_get_ssl_cipher(mysql);
  if (cipher == nullptr) return std::nullopt;
  const char* version = nullptr;
  mariadb_get_infov(mysql, MARIADB_CONNECTION_TLS_VERSION, &version);
  return std::string(version ? version : "unknown version") + ", " + cipher;
}

}  // namespace platform
