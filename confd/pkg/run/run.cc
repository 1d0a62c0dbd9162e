/*
 * Builds the daemon's clients and drives template rendering over them, once or until the context
 * ends. Run turns signals into a context, gets the clients from CreateClients and passes both to
 * RunWithContext, which builds a cache client and wraps it in OwnedCache unless the caller
 * supplies a store client. The render configuration shares that store client, so stopping it here
 * also reaches the rendering side. In continuous mode the watch processor has its own thread and
 * three queues: stop towards it, done and errors back.
 */
#include "confd/pkg/run/run.h"

#include "confd/pkg/cache/nerova_client.h"
#include "confd/pkg/render/render.h"
#include "lib/apiconfig/load.h"
#include "lib/std/chans/select.h"
#include "lib/winutils/winutils.h"
#include "platform/log/log.h"
#include "platform/os/env.h"
#include "platform/os/signals.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace nerova::confd::run {
namespace {

namespace log = platform::log;

// The running cache as the render cycle reads it; Stop also stops what feeds it.
class OwnedCache final : public store::StoreClient {
 public:
  explicit OwnedCache(std::unique_ptr<cache::NerovaClient> client) : client_(std::move(client)) {}

  // store::StoreClient
  Result<std::shared_ptr<const store::BirdBGPConfig>> GetBirdBGPConfig(int ipVersion) override {
    return client_->Cache().GetBirdBGPConfig(ipVersion);
  }
  uint64_t GetCurrentRevision() override { return client_->Cache().GetCurrentRevision(); }
  Result<std::map<std::string, std::string>> GetValues(const std::vector<std::string>& keys) override {
    return client_->Cache().GetValues(keys);
  }
  Result<void> SetPrefixes(const std::vector<std::string>& keys) override { return client_->Cache().SetPrefixes(keys); }
  void Stop() override { client_->Stop(); }
  Result<std::string> WatchPrefix(std::string_view prefix, const std::vector<std::string>& keys, uint64_t waitIndex,
                                  const store::StopQueue& stop) override {
    return client_->Cache().WatchPrefix(prefix, keys, waitIndex, stop);
  }

 private:
  // Sole owner of the client. The wrapper itself is shared, so the client lives until the last
  // holder of the wrapper lets go.
  std::unique_ptr<cache::NerovaClient> client_;
};

// "/etc/confd" and "conf.d" give "/etc/confd/conf.d", with or without a trailing slash on dir; an
// empty dir gives the relative "conf.d".
std::string JoinFile(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

Result<Clients> CreateClients(const config::Config& config) {
  auto loaded = apiconfig::LoadClientConfig(config.nerovaConfig);
  if (!loaded) {
    return Error::Wrap(std::move(loaded).error(), "loading nerova client config");
  }
  auto resources = clientv3::New(*loaded);
  if (!resources) {
    return Error::Wrap(std::move(resources).error(), "creating nerova client");
  }
  // The configuration is moved out only now, after clientv3::New has read it.
  Clients clients{.resources = std::move(resources).value(), .kubernetes = nullptr, .datastore = std::move(*loaded)};

  // A failure from here on costs only the Kubernetes client: the result is still a success, with
  // kubernetes left null.
  auto rest = winutils::BuildConfigFromFlags("", platform::os::ProcessEnv().Get("KUBECONFIG"));
  if (!rest) {
    log::WithField("error", rest.error()).Info("KUBECONFIG not found, attempting in-cluster config");
    rest = winutils::GetInClusterConfig();
    if (!rest) {
      return clients;
    }
  }
  auto kubernetes = platform::k8s::client::Clientset::New(*rest);
  if (!kubernetes) {
    log::WithField("error", kubernetes.error()).Warn("Failed to create K8s client");
    return clients;
  }
  clients.kubernetes = std::move(kubernetes).value();
  return clients;
}

Result<void> RunWithContext(const Context& ctx, const config::Config& config,
                            std::shared_ptr<clientv3::Interface> resources,
                            std::shared_ptr<platform::k8s::client::Clientset> kubernetes,
                            const vunda::syncclientutils::VundaConfig& vunda, RunOptions options) {
  log::Info("Starting nerova-confd");
  std::shared_ptr<store::StoreClient> storeClient = options.storeClient;
  // With a supplied store client, resources, kubernetes, vunda and options.datastore go unused.
  if (storeClient == nullptr) {
    auto built = cache::NewNerovaClient({.cache = {.nodeName = config::StartupValues().nodeName},
                                         .resources = std::move(resources),
                                         .datastore = options.datastore,
                                         .vunda = vunda,
                                         .k8s = std::move(kubernetes)});
    if (!built) {
      return Error::Wrap(std::move(built).error(), "creating nerova confd client");
    }
    storeClient = std::make_shared<OwnedCache>(std::move(built).value());
  }

  render::Config renderConfig{.confDir = config.confDir,
                              .configDir = JoinFile(config.confDir, "conf.d"),
                              .keepStageFile = config.keepStageFile,
                              .noop = config.noop,
                              .prefix = config.prefix,
                              .storeClient = storeClient,
                              .syncOnly = config.syncOnly,
                              .templateDir = JoinFile(config.confDir, "templates")};

  if (config.onetime) {
    auto processed = render::Process(renderConfig);
    // Stopped before the result is looked at, so a failed pass stops the client too.
    storeClient->Stop();
    if (!processed) {
      return Error::Wrap(std::move(processed).error(), "processing templates");
    }
    return {};
  }

  auto stop = store::StopQueue::Make(0);
  auto done = store::StopQueue::Make(0);
  auto errors = render::ErrorQueue::Make(10);
  render::WatchProcessor processor(renderConfig, stop, done, errors);
  // Declared last on purpose: locals are destroyed in reverse order and the jthread joins in its
  // destructor, so the thread ends before the processor and queues it uses go away.
  std::jthread watcher([&processor] { processor.Process(); });
  for (;;) {
    // A return inside a handler would leave only the lambda, so handlers set this flag and the
    // loop returns after Wait.
    bool finished = false;
    stdx::chans::Select()
        .Done(ctx,
              [&] {
                log::Info("Context cancelled, shutting down");
                // WatchPrefix does not consult stop, so closing the queue alone could leave the
                // processor waiting there; stopping the store client ends that wait. Only then
                // does Recv wait for the processor to report done.
                stop.Close();
                storeClient->Stop();
                done.Recv();
                finished = true;
              })
        .Recv(done, [&](std::optional<std::monostate>) { finished = true; })
        .Recv(errors,
              [&](std::optional<Error> err) {
                // A template error is logged and the loop carries on; an empty optional has
                // nothing to log.
                if (err) {
                  log::WithField("error", *err).Error("Template processing error");
                }
              })
        .Wait();
    if (finished) {
      return {};
    }
  }
}

void Run(const config::Config& config) {
  platform::os::ShutdownSignals signals;
  auto clients = CreateClients(config);
  if (!clients) {
    // Fatal has to end the process here, since clients is dereferenced right below.
    log::WithField("error", clients.error()).Fatal("Failed to create clients");
  }
  auto ran = RunWithContext(signals.Ctx(), config, clients->resources, clients->kubernetes, config.vunda,
                            {.datastore = clients->datastore.spec, .storeClient = nullptr});
  if (!ran) {
    log::Fatal(ran.error().Message());
  }
  // _Exit runs no destructors or atexit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace nerova::confd::run
