/*
 * Converts GTIDs and GTID states between text and values. A state is cut at its commas, each item
 * goes through one strict parser, and the results land in a map keyed by domain, which also puts
 * the written text in domain order.
 */
#include "platform/binlogclient/gtid.h"

#include <fmt/format.h>

#include <charconv>

namespace binlog {
namespace {

template <class Int>
bool ParseNumber(std::string_view text, Int& out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The whole text must be digits: "12x" stops early and fails, as does a number too large for the
  // type.
  return ec == std::errc() && ptr == end;
}

std::optional<Gtid> ParseGtid(std::string_view text) {
  const size_t first = text.find('-');
  const size_t second = first == std::string_view::npos ? first : text.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Gtid g;
  if (!ParseNumber(text.substr(0, first), g.domain) ||
      !ParseNumber(text.substr(first + 1, second - first - 1), g.serverId) ||
      !ParseNumber(text.substr(second + 1), g.sequence)) {
    return std::nullopt;
  }
  return g;
}

}  // namespace

std::string Gtid::Text() const { return fmt::format("{}-{}-{}", domain, serverId, sequence); }

std::optional<GtidState> GtidState::Parse(std::string_view text) {
  GtidState state;
  if (text.empty()) return state;
  for (size_t start = 0;;) {
    // The last item has no comma, so npos is clipped to the end. A trailing comma leaves an empty
    // item, which fails to parse.
    const size_t comma = std::min(text.find(',', start), text.size());
    auto gtid = ParseGtid(text.substr(start, comma - start));
    if (!gtid || state.Find(gtid->domain)) return std::nullopt;
    state.Record(*gtid);
    if (comma == text.size()) return state;
    start = comma + 1;
  }
}

const Gtid* GtidState::Find(uint32_t domain) const {
  auto it = gtids_.find(domain);
  return it == gtids_.end() ? nullptr : &it->second;
}

std::string GtidState::Text() const {
  std::string out;
  for (const auto& [domain, gtid] : gtids_) {
    if (!out.empty()) out += ',';
    out += gtid.Text();
  }
  return out;
}

}  // namespace binlog
