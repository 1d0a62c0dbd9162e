/*
 * Renders flows as single lines of text and groups them by flush, so that a test can compare what
 * a sink received with a fixed list. ByFlush passes each flow through FlowText, and
 * ExpectedFlushes holds the same wording by hand. A change to the format in FlowText therefore has
 * to be repeated in those strings, down to spaces and braces.
 */
#include "lumivale/pkg/types/flow.h"
#include "tovak/collector/flow_path_testing.h"

#include <google/protobuf/text_format.h>

#include <map>

namespace nerova::tovak::collector::testing {

namespace lt = ::nerova::lumivale::types;

// A flow without a key reads "no key" and gets an empty trace "{}"; its labels and counters are
// still printed.
std::string FlowText(const lt::Flow& flow) {
  std::string labels;
  for (const auto& [name, handle] : {std::pair{"src", flow.SourceLabels}, std::pair{"dst", flow.DestLabels}}) {
    labels += std::string(" ") + name + "[" + handle.Value() + "]";
  }
  std::string trace;
  if (flow.Key != nullptr) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    printer.PrintToString(lt::FlowLogPolicyToProto(flow.Key->Policies()), &trace);
    // Single-line mode leaves a space after the last field. Dropping it makes the text end in
    // "}}", as the expected strings do.
    if (!trace.empty() && trace.back() == ' ') {
      trace.pop_back();
    }
  }
  const std::string key = flow.Key == nullptr ? "no key"
                                              : flow.Key->Source()->String() + " " + flow.Key->Destination()->String() +
                                                    " " + flow.Key->Meta()->String();
  return key + labels + " packets " + std::to_string(flow.PacketsIn) + "/" + std::to_string(flow.PacketsOut) +
         " bytes " + std::to_string(flow.BytesIn) + "/" + std::to_string(flow.BytesOut) + " started " +
         std::to_string(flow.NumConnectionsStarted) + " completed " + std::to_string(flow.NumConnectionsCompleted) +
         " live " + std::to_string(flow.NumConnectionsLive) + " {" + trace + "}";
}

std::vector<Flush> ByFlush(const std::vector<lt::FlowPtr>& flows) {
  // The map sorts flushes by end time, while flows with the same end time keep their arrival
  // order. Two flushes with an equal EndTime would merge into one.
  std::map<int64_t, Flush> byEnd;
  for (const auto& f : flows) {
    byEnd[f->EndTime].push_back(FlowText(*f));
  }
  std::vector<Flush> out;
  for (auto& [end, texts] : byEnd) {
    out.push_back(std::move(texts));
  }
  return out;
}

// What each flush of RunScenario brings, allowed then denied: the pods' first report
// (labels reduced to what both pods share), a flush without updates (zero counters, both
// connections still live), and the connections' end; the pending trace of the public flow
// holds the staged deny.
const std::vector<Flush>& ExpectedFlushes() {
  static const std::string allow =
      "{web-* shop WorkloadEndpoint} {pub - Network 443 - - - 0} {tcp Src Allow} src[app=web] dst[]";
  static const std::string deny =
      "{web-* shop WorkloadEndpoint} {pvt - Network 5432 - - - 0} {tcp Src Deny} src[app=web] dst[]";
  static const std::string allowTrace =
      R"({enforced_policies { kind: GlobalNetworkPolicy name: "allow-pub" tier: "default" action: Allow })"
      R"( pending_policies { kind: StagedGlobalNetworkPolicy name: "staged-deny-pub" tier: "default" action: Deny }})";
  static const std::string denyTrace =
      R"({enforced_policies { kind: GlobalNetworkPolicy name: "deny-pvt" tier: "default" action: Deny })"
      R"( pending_policies { kind: GlobalNetworkPolicy name: "deny-pvt" tier: "default" action: Deny }})";
  // The counters sum two pods, replies first. Totals of 10 packets out and 5 back per connection
  // give 10/20; raising them to 16 and 8 adds 6 and 3 each, hence 6/12 in the last flush.
  static const std::vector<Flush> flushes = {
      {allow + " packets 10/20 bytes 1000/2000 started 2 completed 0 live 2 " + allowTrace,
       deny + " packets 10/20 bytes 1000/2000 started 2 completed 0 live 2 " + denyTrace},
      {allow + " packets 0/0 bytes 0/0 started 0 completed 0 live 2 " + allowTrace,
       deny + " packets 0/0 bytes 0/0 started 0 completed 0 live 2 " + denyTrace},
      {allow + " packets 6/12 bytes 600/1200 started 0 completed 2 live 2 " + allowTrace,
       deny + " packets 6/12 bytes 600/1200 started 0 completed 2 live 2 " + denyTrace},
  };
  return flushes;
}

}  // namespace nerova::tovak::collector::testing
