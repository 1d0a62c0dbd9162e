#pragma once
// app-policy/types/flow.h: the flow the rule checker evaluates.
//
//   Flow   addresses, ports and protocol, and the optional labels, principals and HTTP
//          request data of the two ends (none where the source of the flow has no such data)
//
// The collector's flows carry addresses, ports and protocol only.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace nerova::app_policy::types {

using Labels = std::map<std::string, std::string>;

class Flow {
 public:
  virtual ~Flow() = default;
  /// A 4- or 16-byte address.
  virtual std::span<const uint8_t> GetDestIP() const = 0;
  virtual const Labels* GetDestLabels() const = 0;
  virtual int GetDestPort() const = 0;
  /// A SPIFFE ID.
  virtual const std::string* GetDestPrincipal() const = 0;
  virtual const std::string* GetHttpMethod() const = 0;
  virtual const std::string* GetHttpPath() const = 0;
  virtual int GetProtocol() const = 0;
  virtual std::span<const uint8_t> GetSourceIP() const = 0;
  virtual const Labels* GetSourceLabels() const = 0;
  virtual int GetSourcePort() const = 0;
  virtual const std::string* GetSourcePrincipal() const = 0;
};

}  // namespace nerova::app_policy::types
