#pragma once
// tovak/collector/collector.h: the flow collector: per-flow records attributed through the
// calculation graph's lookup caches, reported to the registered reporters.
//
//   Config               the collector's settings
//   Metrics              the collector's eight metrics; RegisterMetrics puts them in a registry
//   Collector            register reporters and readers, hand out the DataplaneStats queue,
//                        start
//   DataplaneInfoReader  the calculation graph's messages numbered into ToDataplane envelopes
//                        for the collector's own policy store
//   TupleAsFlow          a 5-tuple as the flow the rule checker evaluates
//
//   NEROVA_TRY(auto metrics, collector::RegisterMetrics(prometheus::ProcessRegistry()));
//   auto c = collector::NewCollector(caches, config, metrics);
//   c->RegisterMetricsReporter(flowLogReporter);
//   c->SetDataplaneInfoReader(reader);
//   NEROVA_TRY_VOID(c->Start());
//   policySync.SetStatsChannel(c->ReportingChannel());
//
// One statistics task owns every record; it waits on the work-list signal of the pending
// re-evaluation, the pending-evaluation ticker, the DataplaneStats queue, the reporting ticker
// and the two readers, taking one ready input chosen at random. The dataplane-info task feeds
// the policy store under its write lock. Every wait, stamp and budget reads the one clock the
// collector is given. Destroying the collector ends both tasks.

#include "app-policy/types/flow.h"
#include "lib/std/chans/channel.h"
#include "lib/std/clock/clock.h"
#include "lib/std/errors/errors.h"
#include "tovak/collector/types/metric_update.h"
#include "tovak/collector/types/packet_info.h"
#include "tovak/collector/types/timeouts.h"
#include "tovak/collector/types/tuple.h"
#include "tovak/proto/messages_fwd.h"

#include <memory>
#include <string>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
template <typename T>
class Family;
}  // namespace prometheus

namespace nerova::prometheus {
class Registry;
}  // namespace nerova::prometheus

namespace nerova::tovak::calc {
class LookupsCache;
}  // namespace nerova::tovak::calc

namespace nerova::app_policy::policystore {
class PolicyStore;
class PolicyStoreManager;
}  // namespace nerova::app_policy::policystore

namespace nerova::tovak::collector {

using Duration = stdx::clock::Duration;
using DataplaneStatsPtr = std::shared_ptr<const pb::DataplaneStats>;
/// The queue the policy-sync server puts enforcers' DataplaneStats on.
using DataplaneStatsChannel = stdx::chans::Channel<DataplaneStatsPtr>;
using EnvelopePtr = std::shared_ptr<const pb::ToDataplane>;

/// The mode that turns pending-policy evaluation on.
inline constexpr std::string_view kPolicyEvaluationContinuous = "Continuous";

struct Config {
  /// Idle time after which a record expires (not in BPF mode).
  Duration AgeTimeout{};
  /// Minimum age of a record's last rule change before its first report.
  Duration InitialReportingDelay{};
  /// Period of the reporting sweep.
  Duration ExportingInterval{};
  /// Attribute addresses without an endpoint to network sets.
  bool EnableNetworkSets = false;
  /// Set by construction; service lookups always run.
  bool EnableServices = false;
  /// "Continuous" turns pending-policy evaluation on.
  std::string PolicyEvaluationMode{};
  /// The flow-log flush interval; pending-evaluation timing derives from it.
  Duration FlowLogsFlushInterval{};
  /// Expiry follows the connection-tracking timeouts.
  bool IsBPFDataplane = false;
  /// Copied into the collector; nothing reads it.
  bool DisplayDebugTraceLogs = false;
  types::Timeouts BPFConntrackTimeouts{};
  /// The policy store pending evaluation uses; a new one when null.
  std::shared_ptr<app_policy::policystore::PolicyStoreManager> PolicyStoreManager{};
};

/// The collector's metrics; the registry owns them.
struct Metrics {
  ::prometheus::Histogram* conntrackProcessingLatency = nullptr;
  /// Registered, never observed.
  ::prometheus::Histogram* dumpStatsLatency = nullptr;
  ::prometheus::Gauge* epStats = nullptr;
  ::prometheus::Histogram* dataplaneStatsLatency = nullptr;
  ::prometheus::Counter* dataplaneStatsErrors = nullptr;
  ::prometheus::Counter* policyEvalBatches = nullptr;
  /// Label "reason".
  ::prometheus::Family<::prometheus::Counter>* policyEvalFlows = nullptr;
  ::prometheus::Histogram* policyEvalSweepDuration = nullptr;
};

/// Registers the eight metrics in registry; call it once per registry.
Result<Metrics> RegisterMetrics(prometheus::Registry& registry);

/// The calculation graph's messages as numbered envelopes.
class DataplaneInfoReader {
 public:
  virtual ~DataplaneInfoReader() = default;
  /// The envelopes, in order.
  virtual stdx::chans::Channel<EnvelopePtr> DataplaneInfoChan() = 0;
  virtual Result<void> Start() = 0;
  virtual void Stop() = 0;
};

class Collector {
 public:
  virtual ~Collector() = default;
  /// Before Start.
  virtual void RegisterMetricsReporter(std::shared_ptr<types::Reporter> reporter) = 0;
  /// The DataplaneStats queue (capacity 1000); a full queue makes senders wait.
  virtual DataplaneStatsChannel ReportingChannel() = 0;
  /// Before Start.
  virtual void SetConntrackInfoReader(std::shared_ptr<types::ConntrackInfoReader> reader) = 0;
  /// Before Start.
  virtual void SetDataplaneInfoReader(std::shared_ptr<DataplaneInfoReader> reader) = 0;
  /// Before Start.
  virtual void SetPacketInfoReader(std::shared_ptr<types::PacketInfoReader> reader) = 0;
  /// Starts the readers, the tasks and the reporters; once.
  virtual Result<void> Start() = 0;
};

/// A collector over the lookup caches, with its metrics and clock (both must outlive it).
std::unique_ptr<Collector> NewCollector(calc::LookupsCache& luc, Config config, const Metrics& metrics,
                                        stdx::clock::Clock& clock = stdx::clock::RealClock());

/// A flow 5-tuple as the rule checker's flow: addresses, ports and protocol, nothing else.
class TupleAsFlow final : public app_policy::types::Flow {
 public:
  explicit TupleAsFlow(const types::Tuple& t)
      : Src(t.Src), Dst(t.Dst), Proto(t.Proto), L4Src(t.L4Src), L4Dst(t.L4Dst) {}

  std::span<const uint8_t> GetDestIP() const override { return Dst; }
  const app_policy::types::Labels* GetDestLabels() const override { return nullptr; }
  int GetDestPort() const override { return L4Dst; }
  const std::string* GetDestPrincipal() const override { return nullptr; }
  const std::string* GetHttpMethod() const override { return nullptr; }
  const std::string* GetHttpPath() const override { return nullptr; }
  int GetProtocol() const override { return Proto; }
  std::span<const uint8_t> GetSourceIP() const override { return Src; }
  const app_policy::types::Labels* GetSourceLabels() const override { return nullptr; }
  int GetSourcePort() const override { return L4Src; }
  const std::string* GetSourcePrincipal() const override { return nullptr; }

  types::Address16 Src;
  types::Address16 Dst;
  int Proto;
  int L4Src;
  int L4Dst;
};

}  // namespace nerova::tovak::collector
