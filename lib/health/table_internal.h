#pragma once
// lib/health/table_internal.h: the plain-text table of the health endpoints. Included only by
// lib/health/*.cc and the folder's tests.
//
//   +-----------+---------+
//   | COMPONENT | TIMEOUT |
//   +-----------+---------+
//   | graph     | 30s     |
//   +-----------+---------+
//
// Every column is as wide as its widest cell (in bytes), each cell left-aligned with one
// space on either side. With no rows the table ends at the line under the header.

#include <string>
#include <vector>

namespace nerova::health::internal {

/// The table, each line ending in "\n"; rows shorter than the header get empty cells.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace nerova::health::internal
