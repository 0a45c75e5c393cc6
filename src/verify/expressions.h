#pragma once
// SQL text for reading values exactly: each column's exact form, the digest
// of a row and of a range of rows, key ranges, and literals that write a
// value back byte for byte. Every name is quoted; every value becomes a
// literal of digits or hex, never raw input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "verify/catalogue.h"

namespace verify {

// An exact form of a FLOAT or DOUBLE value: "0", or an optional minus sign,
// an odd mantissa, "p" and the power of two ("-3p-1" is -1.5). Two values
// give the same form only when they are the same number.
std::string ExactRealForm(std::string_view operand);

// The column's value as bytes that tell every value apart (NULL stays NULL).
std::string ExactForm(const Column& column);
// The same bytes as ExactForm, for a select list read with results in
// their own character sets (see ForVerifying).
std::string SelectedForm(const Column& column);
// The column's key form, for a select list: as SelectedForm, except ENUM
// and SET by their index, the order their keys sort in.
std::string KeyForm(const Column& column);
// A digest of one row over every column: NULL distinct from empty, each
// value by its exact form. 32 hex digits.
std::string RowDigest(const TableShape& shape);
// The CRC32 of a text of the row that holds every value exactly, NULL
// distinct from empty, cheaper to build than the exact forms (numbers and
// temporal values in their own text, FLOAT and DOUBLE by exponent and
// mantissa).
std::string FastRowCrc(const TableShape& shape);
// "SELECT COUNT(*), SUM(<row CRC>) FROM t WHERE <where>"; an empty `where`
// covers the table.
std::string ChunkChecksumQuery(const TableShape& shape, const std::string& where);

// One key value: the key form of each key column, in key order.
using KeyValue = std::vector<std::string>;

// The literal that compares as `form` against the column (key forms).
std::string KeyLiteral(const Column& column, const std::string& form);
// Rows after `lower` (exclusive) up to `upper` (inclusive); either may be absent.
std::string KeyRangePredicate(const TableShape& shape, const std::optional<KeyValue>& lower,
                              const std::optional<KeyValue>& upper);
// Rows whose key equals `key`.
std::string KeyEqualsPredicate(const TableShape& shape, const KeyValue& key);
std::string KeyOrder(const TableShape& shape);
std::string KeyColumns(const TableShape& shape);  // the key forms, for a select list
std::string FormColumns(const TableShape& shape);  // every column's selected form

// The literal that writes the exact form `form` (nullopt: NULL) into the column.
std::string ValueLiteral(const Column& column, const std::optional<std::string>& form);
// The value of an exact real form, for writing back.
double RealFromForm(std::string_view form);

std::string TableName(const TableShape& shape);  // `db`.`t`

}  // namespace verify
