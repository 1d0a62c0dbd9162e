/*
 * Runs the CNI plugin's process from its flags to its exit status. Main answers "v" and "t" itself
 * and returns; otherwise it changes CNI_ARGS and sets the delegation executor before the dispatch,
 * which calls the ADD and DEL handlers through Guard. Guard turns a thrown fault into an error
 * value, so the dispatch gets a plain Result either way. The connection test stops at its first
 * failure, and Main prints that failure as a code-100 error object, as it does when CNI_ARGS
 * cannot be changed.
 */
#include "cni-plugin/pkg/plugin/plugin.h"

#include "api/cluster_information.h"
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/types/types.h"
#include "lib/logrusr/formatter.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/panic.h"
#include "lib/winutils/winutils.h"
#include "platform/cni/args/args.h"
#include "platform/cni/error.h"
#include "platform/cni/flags/flags.h"
#include "platform/k8s/client/clientset.h"
#include "platform/log/log.h"

#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <iterator>
#include <memory>
#include <utility>

namespace nerova::cni_plugin::plugin {
namespace {

namespace cni = platform::cni;
namespace log = platform::log;
using namespace std::chrono_literals;

// The time limit of each request of the connection test.
constexpr auto kConnectionTestTimeout = 2s;

// The stack where this is called (the catch of a fault that carried none).
std::string StackHere() { return Panic("").StackTrace(); }

Error Faulted(std::string_view command, std::string_view what, std::string_view stack,
              const std::optional<Error>& errSoFar) {
  std::string text = fmt::format("Nerova CNI panicked during {}: {}\nStack trace:\n{}", command, what, stack);
  // The earlier error goes last, after the stack: a handler that recorded "earlier" and then threw
  // gives a text ending in ": error=earlier".
  if (errSoFar) {
    text = fmt::format("{}: error={}", text, errSoFar->Message());
  }
  return Error::New(std::move(text));
}

// Logs logLine, prints the code-100 error message with err's text as its details; the exit status.
int PrintSetupError(std::string_view logLine, std::string_view message, const Error& err) {
  log::WithField("error", err).Error(logLine);
  (void)cni::PrintError(cni::CniError(cni::kErrPluginSetup, std::string(message), err.Message()), std::cout);
  std::cout.flush();
  return 1;
}

}  // namespace

// The two lambdas drop errSoFar, so with these handlers a fault's report never has an earlier
// error behind it.
Handlers DefaultHandlers() {
  return Handlers{
      .add = [](const cni::CmdArgs& args, std::ostream& out, std::optional<Error>&) { return CmdAdd(args, out); },
      .del = [](const cni::CmdArgs& args, std::ostream&, std::optional<Error>&) { return CmdDel(args); },
  };
}

cni::CmdFunc Guard(std::string_view command, Handler handler) {
  // The command is copied into a string because the returned function can outlive what the
  // caller's string_view points to.
  return [command = std::string(command), handler = std::move(handler)](const cni::CmdArgs& args,
                                                                        std::ostream& out) -> Result<void> {
    // Declared outside the try and passed by reference, so what the handler recorded is still
    // there in the catches.
    std::optional<Error> err;
    try {
      Result<void> done = handler(args, out, err);
      if (!done) {
        // A returned error replaces a recorded one; only a thrown fault reports both.
        err = std::move(done).error();
      }
    } catch (const Panic& panic) {
      // A Panic brings its own stack. The two catches below can only give the stack of the catch
      // itself.
      err = Faulted(command, panic.Message(), panic.StackTrace(), err);
    } catch (const std::exception& e) {
      err = Faulted(command, e.what(), StackHere(), err);
    } catch (...) {
      err = Faulted(command, "unknown exception", StackHere(), err);
    }
    // An error that the handler recorded counts as a failure even when it then returned success.
    if (!err) {
      return Ok();
    }
    log::WithField("error", *err).Error(fmt::format("Final result of CNI {} was an error.", command));
    return *std::move(err);
  };
}

Result<void> CmdDummyCheck(const cni::CmdArgs&, std::ostream& out) {
  out << "OK\n";
  return Ok();
}

Result<void> TestConnection(std::istream& in, platform::os::Env& env) {
  std::string stdinData((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return Error::New("failed to read from stdin");
  }
  Result<types::NetConf> conf = types::ParseNetConf(stdinData);
  if (!conf) {
    return Error::WithCause(fmt::format("failed to load netconf: {}", conf.error().Message()), conf.error());
  }
  log::SetLevel(log::Level::kInfo);
  // A failure here is returned as it is, without a prefix like those of the other steps.
  NEROVA_TRY(clientv3::InterfacePtr client, utils::CreateClient(*conf, env));
  {
    // The datastore read and the version request each get their own 2 s, so a slow datastore takes
    // nothing from the API server's time; together they may wait about 4 s.
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), kConnectionTestTimeout);
    Result<api::ClusterInformation> info =
        client->ClusterInformation()->Get(ctx, api::kClusterInformationName, options::GetOptions{});
    if (!info) {
      return Error::WithCause(fmt::format("error getting ClusterInformation: {}", info.error().Message()),
                              info.error());
    }
    // Only a flag that is present and false refuses; the has_value test must come first, since an
    // empty optional may not be read.
    if (info->spec.datastoreReady.has_value() && !*info->spec.datastoreReady) {
      log::Info("Upgrade may be in progress, ready flag is not set");
      return Error::New("Nerova is currently not ready to process requests");
    }
  }
  if (!conf->kubernetes.kubeconfig.empty()) {
    Result<platform::k8s::rest::RestConfig> config = winutils::BuildConfigFromFlags("", conf->kubernetes.kubeconfig);
    if (!config) {
      return Error::WithCause(fmt::format("error building K8s client config: {}", config.error().Message()),
                              config.error());
    }
    Result<std::shared_ptr<platform::k8s::client::Clientset>> clientset =
        platform::k8s::client::Clientset::New(*config);
    if (!clientset) {
      return Error::WithCause(fmt::format("error creating K8s client: {}", clientset.error().Message()),
                              clientset.error());
    }
    auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), kConnectionTestTimeout);
    Result<platform::k8s::client::VersionInfo> version = (*clientset)->ServerVersion(ctx);
    if (!version) {
      return Error::WithCause(fmt::format("unable to connect to K8s server: {}", version.error().Message()),
                              version.error());
    }
  }
  return Ok();
}

int Main(std::string_view version, const std::vector<std::string>& args, const Handlers& handlers,
         platform::os::Env& env) {
  logrusr::ConfigureFormatter("cni-plugin");
  cni::flags::FlagSet flags("Nerova");
  const bool* showVersion = flags.Bool("v", false, "Display version");
  const bool* testConnection = flags.Bool("t", false, "Test datastore connection");
  flags.ParseOrExit(args, std::cerr);
  // Tested before "t", so the version wins when both flags are given and standard input stays
  // unread.
  if (*showVersion) {
    std::cout << version << "\n" << std::flush;
    return 0;
  }
  if (*testConnection) {
    Result<void> tested = TestConnection(std::cin, env);
    if (!tested) {
      return PrintSetupError("data store connection failed", "data store connection failed", tested.error());
    }
    return 0;
  }
  // Must precede the dispatch: the handlers' arguments and the environment of delegated plugins
  // both have to show the changed CNI_ARGS.
  if (Result<void> added = cni::args::AddIgnoreUnknownArgs(env); !added) {
    return PrintSetupError("Failed to set IgnoreUnknown=1", "failed to set IgnoreUnknown=1", added.error());
  }
  // Also set before the dispatch, because a handler may delegate address management as soon as it
  // runs.
  utils::SetDelegationExec(std::make_unique<ipamplugin::InProcessExec>(handlers.ipam));
  const cni::PluginIo io{.env = env, .in = std::cin, .out = std::cout, .err = std::cerr};
  // CHECK goes in without Guard, as its handler only writes a fixed text.
  return cni::Dispatch(io,
                       {.add = Guard("ADD", handlers.add), .check = CmdDummyCheck, .del = Guard("DEL", handlers.del)},
                       cni::PluginSupports(utils::SupportedVersions()), fmt::format("Nerova CNI plugin {}", version));
}

}  // namespace nerova::cni_plugin::plugin
