#pragma once
// lib/std/json/document_testing.h: a parsed tree written out line by line, for the tests and
// the fuzzer that compare the two readers. Only tests and fuzzers include it.

#include <bit>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lib/std/json/document.h"

namespace nerova::stdx::json::testing {

/// One node as a line of text (kind, number form, sizes, bytes, value), so that two trees
/// compare as lists of lines and a difference prints readably.
inline std::string DescribeNode(const Document& document, const internal::Node& node) {
  std::ostringstream out;
  out << static_cast<int>(node.kind) << " form=" << static_cast<int>(node.form) << " count=" << node.count
      << " span=" << node.span << " bytes=" << node.sourceBegin << ".." << node.sourceEnd;
  switch (node.kind) {
    case Kind::kBool:
      out << " " << node.boolean;
      break;
    case Kind::kNumber:
      if (node.form == internal::NumberForm::kFloat) {
        out << " float=" << std::bit_cast<uint64_t>(node.number);
      } else {
        out << " int=" << node.unsignedInteger;
      }
      break;
    case Kind::kString:
      out << " inSource=" << node.textInSource << " text=" << document.Text(node);
      break;
    case Kind::kNull:
    case Kind::kArray:
    case Kind::kObject:
      break;
  }
  return out.str();
}

/// Every node of document, keys included, in input order.
inline std::vector<std::string> TreeLines(const Document& document) {
  const internal::Node* root = &document.Root().GetNode();
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < root->span; ++i) {
    lines.push_back(DescribeNode(document, root[i]));
  }
  return lines;
}

}  // namespace nerova::stdx::json::testing
