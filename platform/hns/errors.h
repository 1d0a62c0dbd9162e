#pragma once
// platform/hns/errors.h: the errors the host networking service answers.
//
//   NotFoundError   a network, endpoint, namespace or container that does not exist; its text
//                   always contains "not found", which callers of the service match on.
//   HnsError        a failure HNS reports with its own result code (HRESULT).
//
//   if (auto* hns = errors::As<HnsError>(err); hns && hns->Code() == kErrorEndpointAlreadyAttached) ...

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace nerova::platform::hns {

/// The HNS result code for an endpoint that is already attached to that container.
inline constexpr uint32_t kErrorEndpointAlreadyAttached = 0xC037010E;

/// A missing object, e.g. "Endpoint name foo not found".
class NotFoundError : public stdx::errors::ErrorInfo {
 public:
  /// kind: "Network", "Endpoint", "Namespace", ...; by: "name" or "id".
  NotFoundError(std::string kind, std::string by, std::string key)
      : kind_(std::move(kind)), by_(std::move(by)), key_(std::move(key)) {}
  /// "<kind> <by> <key> not found", for example "Network name ext not found".
  std::string Message() const override { return kind_ + " " + by_ + " " + key_ + " not found"; }
  const std::string& Kind() const { return kind_; }
  const std::string& Key() const { return key_; }

 private:
  std::string kind_;
  std::string by_;
  std::string key_;
};

/// A failure with an HNS result code; the text ends with the code, e.g. "(0xc037010e)".
class HnsError : public stdx::errors::ErrorInfo {
 public:
  HnsError(uint32_t code, std::string operation, std::string text)
      : code_(code), operation_(std::move(operation)), text_(std::move(text)) {}
  /// "hns <operation> failed: <text> (0x<code>)".
  std::string Message() const override;
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
  std::string operation_;
  std::string text_;
};

/// True when err, or one of its causes, says an object does not exist.
bool IsNotFound(const Error& err);

}  // namespace nerova::platform::hns
