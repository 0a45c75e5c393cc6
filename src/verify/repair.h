#pragma once
// Statements that would bring a row of the secondary in line with the
// primary. They are printed for an operator, never run by the verifier.

#include <string>

#include "verify/catalogue.h"
#include "verify/expressions.h"
#include "verify/reads.h"

namespace verify {

// The primary's row written over whatever the secondary holds under its key.
std::string ReplaceStatement(const TableShape& shape, const RowForms& row);
std::string InsertStatement(const TableShape& shape, const RowForms& row);
std::string DeleteByKey(const TableShape& shape, const KeyValue& key);
// Deletes one row equal to `row` in every byte (tables without a key).
std::string DeleteOneRow(const TableShape& shape, const RowForms& row);

}  // namespace verify
