/*
 * Lays out a text table in two passes: first each column's width is taken from the header and
 * rows, then every line is padded to it.
 */
#include "lib/health/table_internal.h"

#include <algorithm>

namespace nerova::health::internal {

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const std::string& cell : header) {
    widths.push_back(cell.size());
  }
  for (const auto& row : rows) {
    // Cells past the header's last column are ignored, here and in line.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], row[i].size());
    }
  }
  std::string border = "+";
  for (size_t w : widths) {
    border.append(w + 2, '-').push_back('+');
  }
  border.push_back('\n');
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out = "|";
    for (size_t i = 0; i < widths.size(); ++i) {
      const std::string& cell = i < cells.size() ? cells[i] : std::string();
      // Cannot underflow, as no width is below its cells: graph under COMPONENT gets 9 - 5 + 1 = 5
      // spaces.
      out.append(" ").append(cell).append(widths[i] - cell.size() + 1, ' ').push_back('|');
    }
    out.push_back('\n');
    return out;
  };
  std::string out = border + line(header) + border;
  for (const auto& row : rows) {
    out += line(row);
  }
  if (!rows.empty()) {
    out += border;
  }
  return out;
}

}  // namespace nerova::health::internal
