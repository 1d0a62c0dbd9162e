#include "lib/std/json/reader.h"

#include <absl/strings/ascii.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "lib/std/json/error.h"

namespace nerova::stdx::json::internal {
namespace {

// Fields tried after the previous member's before the sorted look-up.
constexpr size_t kLookAhead = 4;

// Whether input folds to key (an ASCII key): ASCII letters case-insensitively, and the Kelvin
// sign and the long s for k and s.
bool EqualFold(std::string_view key, std::string_view input) {
  size_t at = 0;
  for (char c : key) {
    if (at >= input.size()) {
      return false;
    }
    const char lower = absl::ascii_tolower(c);
    if (absl::ascii_tolower(input[at]) == lower) {
      ++at;
      continue;
    }
    if (lower == 'k' && input.substr(at, 3) == "\xE2\x84\xAA") {
      at += 3;
      continue;
    }
    if (lower == 's' && input.substr(at, 2) == "\xC5\xBF") {
      at += 2;
      continue;
    }
    return false;
  }
  return at == input.size();
}

// Whether a and b are the same key. Keys are short: compared here, byte by byte, rather than by
// a call.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

size_t FindField(std::span<const std::string_view> keys, std::span<const std::string_view> sortedKeys,
                 std::span<const uint16_t> positions, std::string_view name, size_t hint) {
  // Members usually come in declaration order, some left out: try the few fields after the last
  // one first. Keys are unique, so the first exact match is the only one.
  const size_t ahead = std::min(keys.size(), hint + kLookAhead);
  for (size_t i = hint; i < ahead; ++i) {
    if (SameKey(keys[i], name)) {
      return i;
    }
  }
  const auto found = std::lower_bound(sortedKeys.begin(), sortedKeys.end(), name);
  if (found != sortedKeys.end() && *found == name) {
    return positions[static_cast<size_t>(found - sortedKeys.begin())];
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], name)) {
      return i;
    }
  }
  return std::string_view::npos;
}

bool ParseFloat32(std::string_view literal, float& out) {
  const auto done = std::from_chars(literal.data(), literal.data() + literal.size(), out);
  if (done.ec == std::errc()) {
    return true;
  }
  if (done.ec != std::errc::result_out_of_range) {
    return false;
  }
  // from_chars reports both overflow and underflow; Go refuses only overflow and rounds a
  // value too small for a float32 to zero.
  double wide = 0;
  std::from_chars(literal.data(), literal.data() + literal.size(), wide);
  if (std::isinf(wide) || std::fabs(wide) > 1) {
    return false;
  }
  out = literal.front() == '-' ? -0.0f : 0.0f;
  return true;
}

namespace {
thread_local DecodeState* currentState = nullptr;
}  // namespace

DecodeState::DecodeState(const Document& document) : document_(document), outer_(currentState) {
  if (outer_ != nullptr) {
    left_ = outer_->left_;
    limit_ = outer_->limit_;
  } else {
    own_ = document.MaxDecodedBytes();
    if (const SharedDecodeBudget* shared = SharedDecodeBudget::Current(); shared != nullptr) {
      own_ = std::min(own_, shared->Left());
    }
    limit_ = own_;
    left_ = &own_;
  }
  currentState = this;
}

DecodeState::~DecodeState() {
  currentState = outer_;
  if (outer_ == nullptr) {
    if (SharedDecodeBudget* shared = SharedDecodeBudget::Current(); shared != nullptr) {
      shared->Draw(limit_ - own_);
    }
  }
}

bool DecodeState::OverBudget() {
  overBudget_ = true;
  return false;
}

bool DecodeState::Mismatch(const Node& node, std::string type) {
  value_ = std::string(Value(document_, node).Describe());
  type_ = std::move(type);
  offset_ = node.sourceEnd;
  return false;
}

bool DecodeState::MismatchNumber(const Node& node, std::string type) {
  value_ = "number ";
  value_.append(document_.Source(node));
  type_ = std::move(type);
  offset_ = node.sourceEnd;
  return false;
}

bool DecodeState::HookFailed(const Node& node, Error error) {
  // Go gives a type error from a hook the field's context, replacing any it had.
  if (const auto* mismatch = dynamic_cast<const TypeError*>(&error.Info())) {
    value_ = mismatch->Value();
    type_ = mismatch->Type();
    offset_ = node.sourceEnd;
    return false;
  }
  hookError_ = std::move(error);
  return false;
}

Error DecodeState::TakeError() {
  if (overBudget_) {
    return Error::Make<LimitError>(LimitError::Bound::kDecodedBytes, limit_, limit_);
  }
  std::string field;
  for (auto key = path_.rbegin(); key != path_.rend(); ++key) {
    if (!field.empty()) {
      field.push_back('.');
    }
    field.append(*key);
  }
  if (hookError_) {
    if (!structSet_) {
      return std::move(*hookError_);
    }
    return Error::Make<FieldError>(std::string(structName_), std::move(field), std::move(*hookError_));
  }
  return Error::Make<TypeError>(std::move(value_), std::move(type_), offset_, std::string(structName_),
                                std::move(field));
}

}  // namespace nerova::stdx::json::internal
