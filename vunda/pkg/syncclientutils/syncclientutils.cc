// vunda/pkg/syncclientutils/syncclientutils.cc: the settings from the environment and the
// start-up of the client behind a de-duplicating buffer.

#include "vunda/pkg/syncclientutils/syncclientutils.h"

#include "lib/backend/syncersv1/dedupebuffer/dedupebuffer.h"
#include "lib/std/context/context.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"
#include "vunda/pkg/discovery/discovery.h"
#include "vunda/pkg/syncclient/syncclient.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace nerova::vunda::syncclientutils {
namespace {

namespace log = platform::log;
using backend::syncersv1::dedupebuffer::DedupeBuffer;

// Turns environment variables into a VundaConfig and, from that, into a running client. The reader
// walks a table of fields and writes each through a member pointer. The starter looks up server
// addresses, returns false if nothing is configured, and otherwise puts a dedupe buffer between
// the client and the callbacks unless they already are one. Its threads are detached and use raw
// pointers, so the buffer and client move into a list that is never destroyed. A discovery error,
// a failed start and a later end of the client all lead to a fatal log line.
enum class Kind { kText, kPath, kDuration };

// kind selects the member pointer: kText and kPath write through text, kDuration through duration.
// The other pointer is null, so a new row must pair them the same way.
struct FieldSpec {
  const char* name;  // the upper-cased field name that ends the variable's name
  Kind kind;
  std::string VundaConfig::* text;
  std::chrono::nanoseconds VundaConfig::* duration;
};

// In the declared order of VundaConfig.
const FieldSpec kFields[] = {
    {"ADDR", Kind::kText, &VundaConfig::addr, nullptr},
    {"K8SSERVICENAME", Kind::kText, &VundaConfig::k8sServiceName, nullptr},
    {"K8SNAMESPACE", Kind::kText, &VundaConfig::k8sNamespace, nullptr},
    {"READTIMEOUT", Kind::kDuration, nullptr, &VundaConfig::readTimeout},
    {"WRITETIMEOUT", Kind::kDuration, nullptr, &VundaConfig::writeTimeout},
    {"KEYFILE", Kind::kPath, &VundaConfig::keyFile, nullptr},
    {"CERTFILE", Kind::kPath, &VundaConfig::certFile, nullptr},
    {"CAFILE", Kind::kPath, &VundaConfig::caFile, nullptr},
    {"CN", Kind::kText, &VundaConfig::cn, nullptr},
    {"URISAN", Kind::kText, &VundaConfig::uriSAN, nullptr},
};

// Seconds as nanoseconds, truncated toward zero; nothing for a value that does not parse, is
// not finite or leaves the signed 64-bit range.
std::optional<std::chrono::nanoseconds> ParseSeconds(const std::string& text) {
  Result<double> seconds = stdx::gofmt::ParseFloat(text);
  if (!seconds || !std::isfinite(*seconds)) {
    return std::nullopt;
  }
  // "2.5" becomes 2500000000. A finite input can still overflow here, as 1e300 does to infinity,
  // and the range check then turns it away.
  const double nanos = std::trunc(*seconds * 1e9);
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (!(nanos >= -9223372036854775808.0 && nanos < 9223372036854775808.0)) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(nanos));
}

// What the process keeps for the rest of its life once a client has started: the objects are
// reachable from here, and their tasks are never joined.
struct Started {
  std::unique_ptr<DedupeBuffer> buffer;
  std::unique_ptr<syncclient::SyncerClient> client;
};
// Allocated once and never freed, so static destruction at exit cannot pull a buffer or client
// from under a detached thread. Callers hold StartedMutex().
std::vector<Started>& StartedClients() {
  static auto* started = new std::vector<Started>();
  return *started;
}
std::mutex& StartedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

VundaConfig ReadVundaConfig(const std::vector<std::string>& prefixes, const winutils::Host& host) {
  VundaConfig config;
  for (const FieldSpec& field : kFields) {
    for (const std::string& prefix : prefixes) {
      const std::string name = prefix + "VUNDA" + field.name;
      const std::string value = host.env->Get(name);
      if (value.empty() || value == "none") {
        continue;
      }
      log::Infof("Found %v=%v", name, value);
      switch (field.kind) {
        case Kind::kText:
          config.*field.text = value;
          break;
        case Kind::kPath:
          config.*field.text = winutils::GetHostPath(value, host);
          break;
        case Kind::kDuration:
          if (std::optional<std::chrono::nanoseconds> d = ParseSeconds(value)) {
            config.*field.duration = *d;
          } else {
            log::WithField("value", value).WithField("variable", name).Error("Invalid float");
          }
          break;
      }
      // Ends the prefix loop, not the switch. A duration that failed to parse also gets here, so
      // it stays zero and later prefixes are not tried.
      break;
    }
  }
  if (config.k8sNamespace.empty()) {
    config.k8sNamespace = "kube-system";
  }
  return config;
}

bool MustStartSyncerClientIfVundaConfigured(const VundaConfig& config, const std::string& syncerType,
                                            const std::string& myVersion, const std::string& myHostname,
                                            const std::string& myInfo, backend::api::SyncerCallbacks& callbacks) {
  discovery::Discoverer discoverer = discovery::Discoverer::New({.addrOverride = config.addr,
                                                                 .inClusterKubeClient = true,
                                                                 .kubeServiceNamespace = config.k8sNamespace,
                                                                 .kubeServiceName = config.k8sServiceName});
  Result<std::vector<discovery::Vunda>> addrs = discoverer.LoadVundaAddrs();
  if (!addrs) {
    // The code below dereferences addrs unchecked, which relies on Fatal ending the process.
    log::WithField("error", addrs.error()).Fatal("Vunda discovery enabled but discovery failed.");
  }
  if (!discoverer.VundaEnabled()) {
    log::Debug("Vunda is not configured");
    return false;
  }

  std::lock_guard lock(StartedMutex());
  Started started;
  // The pointer form of the cast yields null for other callback types instead of throwing.
  DedupeBuffer* buffer = dynamic_cast<DedupeBuffer*>(&callbacks);
  if (buffer != nullptr) {
    log::Debug("Callback is already a dedupe buffer.");
  } else {
    log::Debug("Inserting dedupe buffer ahead of callbacks.");
    started.buffer = std::make_unique<DedupeBuffer>();
    buffer = started.buffer.get();
    // callbacks is itself a reference, so the lambda refers to the caller's object, not to a
    // parameter that dies on return. That object and the buffer must outlive this unjoined thread.
    std::thread([buffer, &callbacks] { buffer->SendToSinkForever(callbacks); }).detach();
  }
  std::string addrText = "[";
  for (size_t i = 0; i < addrs->size(); ++i) {
    addrText += (i == 0 ? "" : " ") + (*addrs)[i].String();
  }
  log::WithField("addr", addrText + "]").Info("Connecting to Vunda.");

  syncclient::Options options;
  options.syncerType = syncerType;
  options.readTimeout = config.readTimeout;
  options.writeTimeout = config.writeTimeout;
  options.keyFile = config.keyFile;
  options.certFile = config.certFile;
  options.caFile = config.caFile;
  options.serverCN = config.cn;
  options.serverURISAN = config.uriSAN;
  // discoverer is moved from here and must not be used again. The client reports to the buffer,
  // not to callbacks directly.
  started.client =
      syncclient::SyncerClient::New(std::move(discoverer), myVersion, myHostname, myInfo, *buffer, options);
  if (Result<void> ok = started.client->Start(Context::Background()); !ok) {
    log::WithField("error", ok.error()).Fatal("Failed to connect to Vunda");
  }
  // Taken before the move; moving the unique_ptr, or growing the vector later, leaves the client
  // at the same address.
  syncclient::SyncerClient* client = started.client.get();
  StartedClients().push_back(std::move(started));
  // The client runs on a background context that nothing cancels, so its finishing is treated as
  // failure. Waiting on a separate thread lets this call return true.
  std::thread([client] {
    client->Finished().Wait();
    log::Fatal("Connection to Vunda failed");
  }).detach();
  return true;
}

}  // namespace nerova::vunda::syncclientutils
