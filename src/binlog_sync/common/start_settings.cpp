/*
 * Reads the start settings through a lookup function, checks them and describes them for the log.
 * ParseStartSettings begins with the built-in defaults and overwrites a field only when its
 * variable is set and valid, going through primary, secondary and service variables in that order
 * and stopping at the first error. A Reader adds the prefix to variable names, so both servers
 * share the same code. Passing the lookup in lets a caller parse values that are not in the
 * process environment.
 */
#include "binlog_sync/common/start_settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <vector>

#include "binlog_sync/common/settings.h"

namespace binlog_sync {
namespace {

using platform::Error;
using platform::Ok;
using platform::Status;

// Shared by the service name, the secondary database and the listed schemas. The error texts spell
// out 64, so they must change with it.
constexpr size_t kMaxNameLength = 64;

// The message repeats the refused value, so a variable holding a secret must not be reported
// through here.
Error Refused(const std::string& variable, std::string_view accepts, const std::string& value) {
  return Error(fmt::format("Environment variable {} must be {}, not \"{}\"", variable, accepts, value));
}

// Reads the variables of one prefix ("BINLOG_SYNC_PRIMARY") into their fields.
class Reader {
 public:
  // Keeps a reference to the lookup, which must outlive the Reader.
  Reader(const VariableLookup& lookup, std::string prefix) : lookup_(lookup), prefix_(std::move(prefix)) {}

  std::string Name(std::string_view suffix) const { return prefix_ + "_" + std::string(suffix); }
  std::optional<std::string> Get(std::string_view suffix) const { return lookup_(Name(suffix).c_str()); }

  // An unset variable leaves the target at its default. The whole value must be digits: for a
  // uint16_t, "33x" stops early, "70000" is out of range, and an empty value, a sign or a leading
  // blank does not parse. The type of T sets both the upper bound and the one named in the error.
  template <typename T>
  Status Number(std::string_view suffix, T& target) const {
    auto value = Get(suffix);
    if (!value) return Ok();
    T parsed{};
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), parsed);
    if (ec != std::errc() || end != value->data() + value->size() || parsed == 0) {
      return Refused(Name(suffix), fmt::format("a number from 1 to {}", std::numeric_limits<T>::max()), *value);
    }
    target = parsed;
    return Ok();
  }

  // Set but empty is not the same as unset: an empty value goes to `valid`, while an unset one
  // keeps the default.
  Status Text(std::string_view suffix, std::string& target, std::string_view accepts,
              const std::function<bool(const std::string&)>& valid) const {
    auto value = Get(suffix);
    if (!value) return Ok();
    if (!valid(*value)) return Refused(Name(suffix), accepts, *value);
    target = *value;
    return Ok();
  }

 private:
  const VariableLookup& lookup_;
  std::string prefix_;
};

bool NotEmpty(const std::string& value) { return !value.empty(); }

// The name becomes part of a file name, so it must not leave its directory or be hidden: "db-1.a"
// passes, while "a/b", "a..b" and ".a" are refused.
bool SafeFileNamePart(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name.front() == '.') return false;
  if (name.find("..") != std::string::npos) return false;
  for (char c : name) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

// Looks once, at start, with the process's real user id; a file removed later shows up only when
// it is used.
bool ReadableFile(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// The TLS mode and its files; files that the mode would not use are refused
// rather than ignored, since they show that more checking was meant.
Status ReadTls(const Reader& r, platform::TlsSettings& tls) {
  if (auto value = r.Get("TLS")) {
    auto mode = platform::ParseTlsMode(*value);
    if (!mode) return Refused(r.Name("TLS"), "\"off\", \"required\", \"verify-ca\" or \"verify-identity\"", *value);
    tls.mode = *mode;
  }
  // An empty path counts as unreadable, so a file variable that is set always leaves a non-empty
  // path for the checks below.
  for (auto [suffix, target] : {std::pair{"TLS_CA", &tls.ca}, std::pair{"TLS_CERT", &tls.cert},
                                std::pair{"TLS_KEY", &tls.key}}) {
    if (auto err = r.Text(suffix, *target, "a readable file", ReadableFile)) return err;
  }
  const std::string mode(platform::TlsModeName(tls.mode));
  const bool verifying = tls.mode == platform::TlsMode::kVerifyCa || tls.mode == platform::TlsMode::kVerifyIdentity;
  if (verifying && tls.ca.empty()) {
    return Error(fmt::format("Environment variable {} must name the CA certificate file when {} is \"{}\"",
                             r.Name("TLS_CA"), r.Name("TLS"), mode));
  }
  if (!verifying && !tls.ca.empty()) {
    return Error(fmt::format("Environment variable {} is used by {} \"verify-ca\" or \"verify-identity\" only, not \"{}\"",
                             r.Name("TLS_CA"), r.Name("TLS"), mode));
  }
  // True when just one of the two is given: a client certificate cannot be used without its
  // private key.
  if (tls.cert.empty() != tls.key.empty()) {
    return Error(fmt::format("Environment variables {} and {} must be set together", r.Name("TLS_CERT"),
                             r.Name("TLS_KEY")));
  }
  // Testing the certificate alone is enough, because the check above has made sure that the key is
  // there too.
  if (tls.mode == platform::TlsMode::kOff && !tls.cert.empty()) {
    return Error(fmt::format("Environment variable {} needs {} other than \"off\"", r.Name("TLS_CERT"), r.Name("TLS")));
  }
  return Ok();
}

// The port is checked even when the host is a socket path. The order here decides which of several
// bad variables is reported.
Status ReadServer(const Reader& r, ServerAddress& server) {
  if (auto err = r.Text("HOST", server.host, "a host name, an IP address or a socket path beginning with \"/\"",
                        NotEmpty)) {
    return err;
  }
  if (auto err = r.Number("PORT", server.port)) return err;
  if (auto err = r.Text("USER", server.user, "a user name of at least one character", NotEmpty)) return err;
  return ReadTls(r, server.tls);
}

// Takes its own copy to lower, so "MySQL" is refused just as "mysql" is.
bool IsSystemSchema(std::string name) {
  // information_schema and performance_schema are named in any case.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& system = SystemSchemas();
  return std::find(system.begin(), system.end(), name) != system.end();
}

// A comma list of distinct, non-system database names; blanks around a
// name are refused, since the server would take them as part of it.
std::optional<std::vector<std::string>> SchemaList(const std::string& value) {
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    // Without a further comma, find gives npos and min turns it into the end of the value. For
    // "a,b" the first pass takes "a" and sets start to 2; the second takes "b" and returns. For
    // "a," the second pass finds an empty name and refuses the list, as it does for an empty
    // value.
    const size_t comma = std::min(value.find(',', start), value.size());
    std::string name = value.substr(start, comma - start);
    if (name.empty() || name.size() > kMaxNameLength || std::isspace(static_cast<unsigned char>(name.front())) ||
        std::isspace(static_cast<unsigned char>(name.back())) || IsSystemSchema(name) ||
        std::find(names.begin(), names.end(), name) != names.end()) {
      return std::nullopt;
    }
    names.push_back(std::move(name));
    if (comma == value.size()) return names;
    start = comma + 1;
  }
}

bool HostNameOrAddress(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return true;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

// HOST:PORT or [IPV6]:PORT; the host is never left out, so that all
// interfaces are listened on only when written as 0.0.0.0.
std::optional<ListenAddress> ParseListenAddress(const std::string& value) {
  // The last colon separates the port, since an IPv6 address has colons of its own. "[::1]:9100"
  // gives host "::1" and port 9100; "::1:9100" is refused because its host part has colons but no
  // brackets, and ":9100" because its host is empty.
  const size_t colon = value.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = value.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6;
    if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  } else if (host.find(':') != std::string::npos || !HostNameOrAddress(host)) {
    return std::nullopt;
  }
  uint16_t port = 0;
  const char* begin = value.data() + colon + 1;
  const char* end = value.data() + value.size();
  auto [stop, ec] = std::from_chars(begin, end, port);
  // Port 0 would make the system pick a free port that nobody configured. A missing port, trailing
  // characters and numbers above 65535 fail here too.
  if (ec != std::errc() || stop != end || port == 0) return std::nullopt;
  return ListenAddress{std::move(host), port};
}

// A socket path is shown without the port, which plays no part there. The private key's path is
// left out.
std::string DescribeServer(const ServerAddress& s) {
  std::string where = platform::IsSocketPath(s.host) ? s.host : fmt::format("{}:{}", s.host, s.port);
  std::string tls = fmt::format("TLS {}", platform::TlsModeName(s.tls.mode));
  if (!s.tls.ca.empty()) tls += ", CA " + s.tls.ca;
  if (!s.tls.cert.empty()) tls += ", client certificate " + s.tls.cert;
  return fmt::format("{}@{} ({})", s.user, where, tls);
}

}  // namespace

platform::Result<StartSettings> ParseStartSettings(const VariableLookup& lookup) {
  StartSettings s;
  if (auto err = ReadServer(Reader(lookup, "BINLOG_SYNC_PRIMARY"), s.primary)) return *err;
  const Reader secondary(lookup, "BINLOG_SYNC_SECONDARY");
  if (auto err = ReadServer(secondary, s.secondary)) return *err;
  auto database = [](const std::string& v) { return !v.empty() && v.size() <= kMaxNameLength; };
  if (auto err = secondary.Text("DATABASE", s.secondaryDatabase, "a database name of 1 to 64 characters", database)) {
    return *err;
  }
  const Reader service(lookup, "BINLOG_SYNC");
  if (auto err = service.Number("SERVER_ID", s.serverId)) return *err;
  if (auto err = service.Text("NAME", s.name,
                              "1 to 64 of the characters A-Z a-z 0-9 _ . -, without \"..\" and not beginning with \".\"",
                              SafeFileNamePart)) {
    return *err;
  }
  // When set, the list must name at least one database; an empty value is refused rather than read
  // as no restriction.
  if (auto value = service.Get("SCHEMAS")) {
    auto names = SchemaList(*value);
    if (!names) {
      return Refused(service.Name("SCHEMAS"),
                     "a comma list of database names of 1 to 64 characters, none repeated and none a system schema",
                     *value);
    }
    s.schemas = KeptSchemas(std::move(*names));
  }
  if (auto value = service.Get("POSITION")) {
    // "file" needs no assignment because kFile is the default. The comparison is exact, so "GTID"
    // is refused.
    if (*value == "gtid") s.positionMode = PositionMode::kGtid;
    else if (*value != "file") return Refused(service.Name("POSITION"), "\"file\" or \"gtid\"", *value);
  }
  if (auto value = service.Get("METRICS_ADDR")) {
    s.metricsAddress = ParseListenAddress(*value);
    if (!s.metricsAddress) {
      return Refused(service.Name("METRICS_ADDR"),
                     "HOST:PORT with an IP address or host name and a port from 1 to 65535 (0.0.0.0 for every "
                     "interface)",
                     *value);
    }
  }
  // Looked up first because Number reports success for an unset variable too, and the bound must
  // then stay empty rather than become 0. Parsing into 32 bits limits the value to 4294967295, the
  // maximum the error names, before it widens to the field's type.
  if (service.Get("MAX_LAG_S")) {
    uint32_t seconds = 0;
    if (auto err = service.Number("MAX_LAG_S", seconds)) return *err;
    s.maxLagSeconds = seconds;
  }
  return s;
}

platform::Result<StartSettings> StartSettingsFromEnvironment() {
  // The value is copied at once, since a later change to the environment may invalidate getenv's
  // pointer.
  return ParseStartSettings([](const char* variable) -> std::optional<std::string> {
    const char* value = std::getenv(variable);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// The optional parts appear only when they are set, and the position mode only when it is GTID, so
// a start with defaults logs just the servers, database, server id and name.
std::string DescribeStartSettings(const StartSettings& s) {
  std::string line = fmt::format("Settings: primary {}, secondary {} database {}, server id {}, name {}",
                                 DescribeServer(s.primary), DescribeServer(s.secondary), s.secondaryDatabase,
                                 s.serverId, s.name);
  if (const auto& listed = s.schemas.listed()) line += fmt::format(", schemas {}", fmt::join(*listed, ", "));
  if (s.positionMode == PositionMode::kGtid) line += ", position by GTID";
  if (s.metricsAddress) line += fmt::format(", metrics on {}:{}", s.metricsAddress->host, s.metricsAddress->port);
  if (s.maxLagSeconds) line += fmt::format(", lag bound {} s", *s.maxLagSeconds);
  return line;
}

}  // namespace binlog_sync
