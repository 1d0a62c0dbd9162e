/*
 * Turns flow records into text blocks and prints them as they arrive at a flow server run in this
 * process. RunFlowsCmd redirects the log and hands over to StartAndWatch, which starts the server
 * and then blocks in Watch. Watch gives each flow to a callback that formats it with FlowToString
 * and writes the text to the chosen writer. The server must be running before the watch begins and
 * is stopped after it ends.
 */
#include "node/pkg/flows/flows.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/context/context.h"
#include "lumivale/pkg/server/server.h"
#include "lumivale/proto/messages.h"
#include "platform/log/log.h"
#include "platform/log/stream.h"
#include "platform/os/signals.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace nerova::node::flows {

namespace log = platform::log;
namespace pb = ::lumivale;
namespace server = lumivale::server;
using namespace std::chrono_literals;

namespace {

std::string_view EndpointTypeName(pb::EndpointType type) {
  switch (type) {
    case pb::WorkloadEndpoint:
      return "wep";
    case pb::HostEndpoint:
      return "hep";
    case pb::NetworkSet:
      return "ns";
    case pb::Network:
      return "net";
    case pb::EndpointTypeUnspecified:
    default:  // an open enumeration: values from newer peers
      return "unknown";
  }
}

// Joins the hits on one line with nothing between them but the lead-in, so two hits read "  - a  -
// b". No hits give an empty string, which FlowToString shows as an empty line under the heading.
std::string HitList(const google::protobuf::RepeatedPtrField<pb::PolicyHit>& hits) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  for (const pb::PolicyHit& hit : hits) {
    std::string text;
    printer.PrintToString(hit, &text);
    // The single-line form ends in a blank after its last field.
    while (!text.empty() && text.back() == ' ') {
      text.pop_back();
    }
    out += "  - ";
    out += text;
  }
  return out;
}

}  // namespace

std::string FlowToString(const lumivale::types::Flow& flow) {
  // Must live as long as key, which refers to it when the flow has no key.
  const lumivale::types::FlowKey empty;
  const lumivale::types::FlowKey& key = flow.Key != nullptr ? *flow.Key : empty;
  const pb::PolicyTrace trace = lumivale::types::FlowLogPolicyToProto(key.Policies());
  const auto start = stdx::clock::WallTime(std::chrono::seconds(flow.StartTime));
  // Doubled braces print as single ones, so "Src={{{}({}/{})}}" becomes "Src={wep(shop/web-*)}".
  // Arguments are matched by position: a new placeholder needs its argument at the same place in
  // the list.
  return fmt::format(
      "- Time={} Reporter={} Action={}\n"
      "  Src={{{}({}/{})}} Dst={{{}({}/{}) Svc:{}/{}}} Proto={{{}({}) Svc:{}/{}}}\n"
      "  Counts={{Ingress: {}Pkts/{}Bytes Egress:{}Pkts/{}Bytes}} Connections={{Started:{} Completed:{} Live:{}}}\n"
      "  Enforced:\n{}\n"
      "  Pending:\n{}\n",
      logrusr::TimeString(start), lumivale::proto::EnumText(key.Reporter()), lumivale::proto::EnumText(key.Action()),
      EndpointTypeName(key.SourceType()), key.SourceNamespace(), key.SourceName(), EndpointTypeName(key.DestType()),
      key.DestNamespace(), key.DestName(), key.DestServiceNamespace(), key.DestServiceName(), key.Proto(),
      key.DestPort(), key.DestServicePortName(), key.DestServicePort(), flow.PacketsIn, flow.BytesIn, flow.PacketsOut,
      flow.BytesOut, flow.NumConnectionsStarted, flow.NumConnectionsCompleted, flow.NumConnectionsLive,
      HitList(trace.enforced_policies()), HitList(trace.pending_policies()));
}

Result<void> StartAndWatch(int64_t num) { return StartAndWatch(num, *log::StdoutWriter()); }

Result<void> StartAndWatch(int64_t num, log::Writer& out) {
  platform::os::ShutdownSignals signals;
  server::FlowServerPtr srv = server::NewFlowServer(server::SocketDir());
  if (auto ran = srv->Run(); !ran) {
    log::WithField("error", ran.error()).Error("Failed to start local flow server");
    return ran;
  }
  // The callback holds out by reference, so out must stay alive until Watch returns.
  srv->Watch(signals.Ctx(), num, 1s, [&out](const lumivale::types::FlowPtr& flow) {
    (void)out.Write(FlowToString(*flow));
  });
  // The server stops first, so the signals stay taken while the socket is being removed.
  srv->Stop();
  signals.Stop();
  return Ok();
}

void RunFlowsCmd(int64_t num) {
  log::StandardLogger().SetOutput(log::StderrWriter());
  const Result<void> watched = StartAndWatch(num);
  // _Exit runs no static destructors or exit handlers and need not flush stdio buffers, so output
  // must have been written by now.
  std::_Exit(watched ? 0 : 1);
}

}  // namespace nerova::node::flows
