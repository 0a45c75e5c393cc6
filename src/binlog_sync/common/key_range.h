#pragma once
// Rows after (or up to) one key value in key order: the WHERE text of every
// keyset page and key range. ENUM and SET columns sort by member index, not
// by their text, so a key value holds their index and is compared as a
// number; compared with their text, pages would skip rows.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace binlog_sync {

struct KeyColumn {
  std::string name;
  bool ordinal = false;  // ENUM or SET: sorted by member index
};

// Whether a catalogue DATA_TYPE sorts by member index.
bool IsOrdinalType(std::string_view dataType);

// How a key column is read into a key value, for a select list: an ordinal
// column by its index.
std::string KeyValueForm(const KeyColumn& column);
// Every key column's value form, in key order.
std::string KeyValueForms(const std::vector<KeyColumn>& key);
// "`a`, `b`", or "`a` DESC, `b` DESC".
std::string KeyOrderBy(const std::vector<KeyColumn>& key, bool descending = false);
// The highest key value in `table` (a quoted name), read in value forms.
std::string LastKeyQuery(const std::string& table, const std::vector<KeyColumn>& key);

enum class KeyBound {
  kAfter,  // rows past the key value
  kUpTo,   // rows up to it, itself included
};

struct KeyPredicate {
  std::string text;
  // The key column of each operand, in text order: what to bind to
  // placeholder operands.
  std::vector<size_t> operands;
};

// (k1, .., kn) compared with one key value, spelt out column by column
// (k1 > v1 OR (k1 = v1 AND k2 > v2) ..., behind k1 >= v1) so that the range
// optimizer sees plain column comparisons. `operand(j)` writes the value of
// key column j: a literal, or "?".
KeyPredicate KeyBeyond(const std::vector<KeyColumn>& key, KeyBound bound,
                       const std::function<std::string(size_t)>& operand);

}  // namespace binlog_sync
