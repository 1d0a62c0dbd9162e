#pragma once
// cni-plugin/pkg/k8s/k8s_testing.h: a scripted "nerova-ipam" behind the delegation executor,
// recording each call with its standard input and CNI_ARGS; every other plugin (host-local)
// runs for real. Test code only.
//
//   auto* ipam = ScriptedIpam::Install();
//   ipam->adds.push_back([](const IpamCall&) { return Result<std::string>(NewCniError(101, "claimed")); });

#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/internal/pkg/utils/workload.h"
#include "platform/cni/error.h"
#include "platform/cni/invoke/invoke.h"
#include "platform/k8s/core/namespace.h"
#include "platform/k8s/core/pod.h"

#include <absl/strings/match.h>
#include <absl/strings/str_split.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nerova::cni_plugin::k8s {

struct IpamCall {
  std::string command;
  std::string stdinData;
  std::string cniArgs;
  /// The IP= key of CNI_ARGS, the last one when there are several; empty without.
  std::string requestedIP;
  /// What the context's sandbox lookups held: the pod's and the namespace's names, and whether
  /// both clients were there ("" and false without lookups).
  std::string lookupPod;
  std::string lookupNamespace;
  bool lookupClients = false;
};

class ScriptedIpam final : public platform::cni::invoke::Exec {
 public:
  using Answer = std::function<Result<std::string>(const IpamCall&)>;

  /// Installs a fresh one as the process's delegation executor; valid until the next Install.
  static ScriptedIpam* Install() {
    auto owned = std::make_unique<ScriptedIpam>();
    ScriptedIpam* raw = owned.get();
    utils::SetDelegationExec(std::move(owned));
    return raw;
  }

  /// An ADD answer giving address (a CIDR) in a "1.0.0" result.
  static Answer Gives(std::string address) {
    return [address](const IpamCall&) {
      return Result<std::string>(R"({"cniVersion":"1.0.0","ips":[{"address":")" + address + R"("}]})");
    };
  }
  /// An ADD answer failing with a CNI error of code.
  static Answer Fails(uint32_t code, std::string msg) {
    return [code, msg](const IpamCall&) { return Result<std::string>(platform::cni::NewCniError(code, msg)); };
  }

  /// ADD answers, one per ADD in order; without one an ADD gets its requested address (or
  /// 10.244.1.<5 + the ADDs so far>) under a /26.
  std::deque<Answer> adds;
  std::vector<IpamCall> calls;

  std::vector<IpamCall> CallsOf(std::string_view command) const {
    std::vector<IpamCall> out;
    for (const IpamCall& c : calls) {
      if (c.command == command)
        out.push_back(c);
    }
    return out;
  }

  // Exec
  Result<platform::cni::PluginInfo> Decode(std::string_view jsonBytes) override {
    return platform::cni::invoke::DecodeVersionInfo(jsonBytes);
  }
  Result<std::string> ExecPlugin(const Context& ctx, const std::string& pluginPath, std::string_view stdinData,
                                 const std::vector<std::string>& environ) override {
    if (pluginPath != kOurs) {
      return real_.ExecPlugin(ctx, pluginPath, stdinData, environ);
    }
    IpamCall call;
    call.stdinData = std::string(stdinData);
    for (const std::string& entry : environ) {
      if (entry.starts_with("CNI_COMMAND="))
        call.command = entry.substr(12);
      if (entry.starts_with("CNI_ARGS="))
        call.cniArgs = entry.substr(9);
    }
    for (absl::string_view pair : absl::StrSplit(call.cniArgs, ';')) {
      if (absl::StartsWith(pair, "IP="))
        call.requestedIP = std::string(pair.substr(3));
    }
    if (const utils::SandboxLookups* lookups = utils::SandboxLookupsOf(ctx)) {
      if (lookups->pod)
        call.lookupPod = lookups->pod->metadata.name;
      if (lookups->namespaceObject)
        call.lookupNamespace = lookups->namespaceObject->metadata.name;
      call.lookupClients = lookups->nerovaClient && lookups->k8sClient;
    }
    calls.push_back(call);
    if (call.command != "ADD") {
      return std::string();
    }
    ++addCount_;
    if (!adds.empty()) {
      Answer next = std::move(adds.front());
      adds.pop_front();
      return next(call);
    }
    const std::string address =
        call.requestedIP.empty() ? "10.244.1." + std::to_string(4 + addCount_) : call.requestedIP;
    return Gives(address + (address.find(':') == std::string::npos ? "/26" : "/122"))(call);
  }
  Result<std::string> FindInPath(std::string_view plugin, const std::vector<std::string>& paths) override {
    if (plugin == kOurs)
      return std::string(kOurs);
    return platform::cni::invoke::FindInPath(plugin, paths);
  }

 private:
  static constexpr std::string_view kOurs = "nerova-ipam";
  platform::cni::invoke::DefaultExec real_;
  int addCount_ = 0;
};

}  // namespace nerova::cni_plugin::k8s
