/*
 * Turns the argument list into an Options value, or into an error at the first argument that does
 * not fit. ParseOptions walks the list once by index. Its two lambdas share that index, so reading
 * an option's value also moves the walk past it. Numbers pass through one range-checked parser,
 * and the rule on combining options is tested only after the whole list is read.
 */
#include "verify/options.h"

#include <charconv>


namespace verify {

using platform::Error;
using platform::Result;

const char* Usage() {
  return "usage: binlog-sync-verify [--database NAME]... [--all] [--table DB.TABLE]... [--print-repair] "
         "[--primary-port N] [--secondary-port N] [--chunk-time MS] [--rechecks N] [--catch-up-timeout S] "
         "[--max-lag-bytes N]";
}

namespace {

// The type T sets the parser's own limits, and `least` and `most` narrow them, both ends included.
template <typename T>
Result<T> Number(const std::string& option, const std::string& text, T least, T most) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so "12x" yields 12 with `end` on the
  // "x"; comparing `end` with the end of the text rejects it. Empty text fails through `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most)
    return Error(option + " needs a number from " + std::to_string(least) + " to " + std::to_string(most));
  return value;
}

// Splits at the first full stop, so "a.b.c" gives database "a" and table "b.c". Both parts must be
// non-empty.
Result<TableRef> SplitTable(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
    return Error("--table needs DATABASE.TABLE, got " + text);
  return TableRef{text.substr(0, dot), text.substr(dot + 1)};
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Advances `i`, so the loop's own increment then lands on the next option. `a` still refers to
    // the option's name afterwards, which keeps the error texts right.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return Error(a + " needs a value");
      return args[++i];
    };
    // The type of `least` picks the type parsed, so both bounds are passed with an explicit type
    // where int won't do. `target` is written only on success.
    auto apply = [&](auto& target, auto least, auto most) -> platform::Status {
      auto text = value();
      if (!text) return text.error();
      auto n = Number<decltype(least)>(a, *text, least, most);
      if (!n) return n.error();
      target = *n;
      return platform::Ok();
    };
    platform::Status st;
    if (a == "--database") {
      auto v = value();
      if (!v) return v.error();
      o.databases.push_back(*v);
    } else if (a == "--table") {
      auto v = value();
      if (!v) return v.error();
      auto t = SplitTable(*v);
      if (!t) return t.error();
      o.tables.push_back(*t);
    } else if (a == "--all") {
      o.all = true;
    } else if (a == "--print-repair") {
      o.printRepair = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--primary-port") {
      st = apply(o.primaryPort, uint16_t{1}, uint16_t{65535});
    } else if (a == "--secondary-port") {
      st = apply(o.secondaryPort, uint16_t{1}, uint16_t{65535});
    } else if (a == "--rechecks") {
      st = apply(o.rechecks, 0, 100);
    } else if (a == "--max-lag-bytes") {
      st = apply(o.maxLagBytes, uint64_t{1}, ~uint64_t{0});
    } else if (a == "--chunk-time") {
      int64_t ms = 0;
      st = apply(ms, int64_t{10}, int64_t{600000});
      // After a failed parse `ms` is still 0, but the check of `st` below returns before `o` can
      // be used.
      o.chunkTime = std::chrono::milliseconds(ms);
    } else if (a == "--catch-up-timeout") {
      int64_t s = 0;
      st = apply(s, int64_t{0}, int64_t{86400});
      o.catchUpTimeout = std::chrono::seconds(s);
    } else {
      return Error("unknown argument " + a);
    }
    // A Status holds a value only when there is an error.
    if (st) return *st;
  }
  if (o.all && (!o.databases.empty() || !o.tables.empty()))
    return Error("--all cannot be combined with --database or --table");
  return o;
}

}  // namespace verify
