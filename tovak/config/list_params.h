#pragma once
// tovak/config/list_params.h: the parameter types whose value is a list, a range or a map,
// and the two key/value list readers.
//
//   RegexpPatternListParam   interface names and /patterns/, each compiled
//   PortListParam            "tcp:22,udp:[fd00::/64]:53,80" as ProtoPorts
//   PortRangeParam           "80" or "20000:29999" as a Port
//   PortRangeListParam       a comma-delimited list of those
//   EndpointListParam        "http(s)://host:port" entries, each ending in "/"
//   CIDRListParam            CIDRs (or addresses) in canonical CIDR form
//   ServerListParam          DNS servers: addresses with optional ports, or Kubernetes
//                            services named "k8s-service:(namespace/)name(:port)"
//   RouteTableRangeParam     one "n-m" range of route-table indexes within 1-250
//   RouteTableRangesParam    several "n-m" ranges, at most 65535 tables in all
//   KeyValueListParam        "a=1,b=2" as a map
//   KeyDurationListParam     "a=1s,b=5m" as a map of durations
//   StringSliceParam         comma-delimited texts, each optionally matching a pattern
//
//   ParseKeyValueList("a=1,b = 2")   // error: invalid items [b = 2]
//   ParseKeyDurationList("x=30s")    // {x: 30s}
//
// Lists keep the order of the text and its duplicates. Only ServerListParam reaches outside:
// each service entry reads that service from the Kubernetes API, on the caller's thread.

#include "lib/winutils/winutils.h"
#include "platform/k8s/core/service.h"
#include "tovak/config/param.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::tovak::config {

/// Yields std::vector<Regexp>: an element that regexpElemRegexp matches is compiled without
/// its first and last characters (its slashes); one that nonRegexpElemRegexp matches becomes
/// "^<element with metacharacters escaped>$". Any other element, or one that does not
/// compile, fails with msg.
class RegexpPatternListParam final : public ParamBase {
 public:
  Regexp regexpElemRegexp;
  Regexp nonRegexpElemRegexp;
  std::string delimiter;
  std::string msg;
  std::string schema;

  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override { return schema; }
};

/// Yields std::vector<api::ProtoPort>. An IPv6 network goes in square brackets.
class PortListParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields one api::numorstring::Port (never a named port).
class PortRangeParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::vector<api::numorstring::Port>; entries are not trimmed, and an empty one fails.
class PortRangeListParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::vector<std::string>, each "scheme://host:port/"; any other URL part fails.
class EndpointListParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::vector<std::string> of canonical CIDRs: 10.1.2.3/8 gives 10.0.0.0/8, 10.0.0.1
/// gives 10.0.0.1/32.
class CIDRListParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Reads one Kubernetes service.
using GetKubernetesServiceFunction =
    std::function<Result<platform::k8s::core::Service>(std::string_view namespaceName, std::string_view name)>;

/// The service name in namespaceName through a client made for this call alone: the in-cluster
/// configuration, or else (logged) one built from KUBERNETES_MASTER and KUBECONFIG (the path
/// left out inside a HostProcess container). The read has no deadline. host gives the
/// environment and the service-account folder.
Result<platform::k8s::core::Service> RealGetKubernetesService(std::string_view namespaceName, std::string_view name,
                                                              const winutils::Host& host = {});

/// Yields std::vector<ServerPort>. A service that cannot be read, or has no cluster IP (also
/// a headless one, "None"), costs only its own entry, with a warning.
class ServerListParam final : public ParamBase {
 public:
  /// How a "k8s-service:" entry's service is read; tests replace it.
  GetKubernetesServiceFunction getKubernetesService = [](std::string_view namespaceName, std::string_view name) {
    return RealGetKubernetesService(namespaceName, name);
  };

  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields one idalloc::IndexRange within 1-250.
class RouteTableRangeParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::vector<idalloc::IndexRange>: every "n-m" in the text, whatever stands between.
class RouteTableRangesParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::map<std::string, std::string>; ParseKeyValueList's error is returned as it is.
class KeyValueListParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::map<std::string, Duration>; ParseKeyDurationList's error is returned as it is.
class KeyDurationListParam final : public ParamBase {
 public:
  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Yields std::vector<std::string> of the trimmed, non-empty entries, each matching
/// validationRegex when there is one.
class StringSliceParam final : public ParamBase {
 public:
  Regexp validationRegex;  // null: any entry

  Result<ParamValue> Parse(std::string_view raw) const override;
  std::string SchemaDescription() const override;
};

/// Comma-separated key=value pairs: in each entry the first match of \s*(\w+)=(.*) gives the key
/// and the value (untrimmed, up to a line break); a later key replaces an earlier one. A text
/// of white space alone gives an empty map. "invalid items [<entries>]" names every entry
/// without a match.
Result<std::map<std::string, std::string>> ParseKeyValueList(std::string_view text);

/// ParseKeyValueList with each value, trimmed of white space, read as a Go duration ("1h3m2s",
/// "1.5s"); the first value that does not read gives the duration reader's error.
Result<std::map<std::string, Duration>> ParseKeyDurationList(std::string_view text);

}  // namespace nerova::tovak::config
