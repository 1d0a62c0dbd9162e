// Fuzz entry point of a path and its stored bytes as a peer or the datastore hands them over.
// The input is the path, a NUL byte, then the bytes (no NUL: all of it is the path). Any path
// either names no key or gives a key whose bytes decode or fail cleanly and re-serialise; every
// list-option matcher takes the path without fault; and a key read from a path with no escapes
// in it writes a path that reads back into the same key.

#include "lib/backend/model/endpoint_keys.h"
#include "lib/backend/model/key.h"
#include "lib/backend/model/keys.h"
#include "lib/backend/model/path.h"
#include "lib/backend/model/policy_key.h"
#include "lib/backend/model/resource.h"
#include "lib/backend/model/serialize.h"
#include "tests/support/fuzz_input.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace model = nerova::backend::model;

using nerova::tests::FuzzCheck;

void AllMatchers(std::string_view path) {
  (void)model::GlobalBGPConfigListOptions{}.KeyFromDefaultPath(path);
  (void)model::NodeBGPConfigListOptions{}.KeyFromDefaultPath(path);
  (void)model::BlockListOptions{}.KeyFromDefaultPath(path);
  (void)model::BlockAffinityListOptions{}.KeyFromDefaultPath(path);
  (void)model::HostEndpointStatusListOptions{}.KeyFromDefaultPath(path);
  (void)model::IPAMHandleListOptions{}.KeyFromDefaultPath(path);
  (void)model::IPPoolListOptions{}.KeyFromDefaultPath(path);
  (void)model::ActiveStatusReportListOptions{}.KeyFromDefaultPath(path);
  (void)model::LastStatusReportListOptions{}.KeyFromDefaultPath(path);
  (void)model::WorkloadEndpointStatusListOptions{}.KeyFromDefaultPath(path);
  // The resource matchers take segments as they stand, so a key they accept writes the very
  // path it was read from.
  const model::ResourceListOptions resourceLists[] = {
      {.kind = std::string(model::kKindNetworkPolicy)},
      {.kind = std::string(model::kKindTier)},
      {.name = "a", .namespaceName = "ns", .kind = std::string(model::kKindNetworkPolicy), .prefix = true},
  };
  for (const model::ResourceListOptions& list : resourceLists) {
    if (const std::optional<model::Key> key = list.KeyFromDefaultPath(path)) {
      nerova::Result<std::string> written = key->DefaultPath();
      FuzzCheck(static_cast<bool>(written) && *written == path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nerova::tests::QuietLogsForFuzzing();
  const auto [path, bytes] = nerova::tests::SplitAtNul(nerova::tests::FuzzText(data, size));

  AllMatchers(path);
  const std::optional<model::Key> key = model::KeyFromDefaultPath(path);
  if (!key) {
    return 0;
  }
  nerova::Result<model::Value> value = key->ParseValue(bytes);
  if (value) {
    (void)model::SerializeValue(model::KVPair{.key = *key, .value = *value});
  }

  // A legacy policy key is only ever upgraded: it has no path of its own.
  if (key->Get<model::LegacyPolicyKey>() != nullptr) {
    FuzzCheck(key->Upgrade().has_value());
    return 0;
  }
  // Without "%" in the path no field was unescaped, so the key's own path must read back.
  if (path.find('%') != std::string_view::npos) {
    return 0;
  }
  nerova::Result<std::string> again = key->DefaultPath();
  if (!again) {
    return 0;  // an empty identifier: the path had an empty segment
  }
  const std::optional<model::Key> back = model::KeyFromDefaultPath(*again);
  FuzzCheck(back.has_value() && *back == *key);
  return 0;
}
