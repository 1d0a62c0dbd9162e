#pragma once
// node/pkg/flows/flows_testing.h: batches of flow logs as the agent's socket reporter sends
// them, and the text the viewer prints for each.

#include "node/pkg/flows/flows.h"
#include "tests/support/results.h"
#include "tovak/collector/flowlog/flowlog.h"
#include "tovak/collector/local/socket_reporter.h"
#include "tovak/collector/lumivale/convert.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace nerova::node::flows::testing {

namespace flowlog = tovak::collector::flowlog;

/// n flows of one batch, each of its own key (destination port 8000 + i), from start on, each
/// with the two enforced hits and no pending ones.
inline flowlog::FlowLogsPtr Batch(int n, int64_t start) {
  flowlog::FlowLogs logs;
  for (int i = 0; i < n; ++i) {
    flowlog::FlowLog fl;
    fl.Tuple.Proto = 6;
    fl.Tuple.L4Dst = 8000 + i;
    fl.SrcMeta = {"wep", "shop", "-", "web-*"};
    fl.DstMeta = {"hep", "-", "-", "node-1"};
    fl.DstService = flowlog::NoService();
    fl.Action = "allow";
    fl.Reporter = "dst";
    fl.StartTime = flowlog::Time(std::chrono::seconds(start + i));
    fl.EndTime = fl.StartTime + std::chrono::seconds(10);
    fl.FlowEnforcedPolicySet = flowlog::FlowPolicySet{"0|default|knp:shop/allow-web|allow|2",
                                                      "1|security|gnp:deny-db|deny|-1"};
    fl.FlowPendingPolicySet = flowlog::FlowPolicySet{};
    logs.push_back(fl);
  }
  return std::make_shared<const flowlog::FlowLogs>(std::move(logs));
}

/// Starts reporter and waits for its first pass, after which it has a client of the socket
/// that queues what it is given (flows reported before that are lost).
inline void StartReporter(tovak::collector::local::LocalSocketReporter& reporter) {
  ASSERT_OK(reporter.Start());
  while (reporter.Passes() < 1) {
    std::this_thread::yield();
  }
}

/// What the viewer prints for batch, flow after flow.
inline std::string Printed(const flowlog::FlowLogs& batch) {
  std::string out;
  for (const flowlog::FlowLog& fl : batch) {
    auto flow = tovak::collector::lumivale::ConvertFlowlogToLumivale(fl);
    EXPECT_TRUE(flow) << flow.error();
    if (flow) {
      out += FlowToString(**flow);
    }
  }
  return out;
}

}  // namespace nerova::node::flows::testing
