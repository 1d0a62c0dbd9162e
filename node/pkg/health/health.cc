/*
 * Runs the requested readiness and liveness checks together and turns their joint result into the
 * process's exit code. Run calls RunOutput, which starts one task per requested check in a group
 * and waits for them. BIRD liveness asks the service supervisor and the BIRD client, BIRD
 * readiness looks at the peers and the age of the nodename file, and the Tovak checks make HTTP
 * requests. One threshold serves both as the group's deadline, which the HTTP checks follow, and
 * as the file's age limit.
 */
#include "node/pkg/health/health.h"

#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "lib/std/sync/task_group.h"
#include "node/pkg/bird/bird.h"
#include "node/pkg/state/state.h"
#include "platform/log/log.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>

namespace nerova::node::health {
namespace {

namespace log = platform::log;
using stdx::gofmt::Errorf;
using stdx::gofmt::Sprintf;

// format needs one verb for cause. Callers that build it with Sprintf write "%%+v", which Sprintf
// reduces to the "%+v" used here.
Error Failed(std::string_view format, const Error& cause) { return Errorf(format, cause); }

// "sv status <service folder>": output beginning with "run" passes.
Result<void> CheckService(platform::os::ProcessRunner& runner, const std::string& name) {
  auto sv = platform::os::LookPath(platform::os::ProcessEnv(), "sv");
  if (!sv) return std::move(sv).error();
  auto ran = runner.Run(Context::Background(), *sv, {"status", state::Paths().serviceDir + name});
  if (!ran) return std::move(ran).error();
  // A non-zero exit is reported before the output is looked at, so the "run" test sees only
  // successful commands.
  if (ran->exitCode != 0) return Errorf("exit status %d", ran->exitCode);
  if (ran->standardOutput.starts_with("run")) return Ok();
  // Only line feeds at the two ends are cut, to keep the message on one line when sv printed a
  // single line.
  std::string_view out = ran->standardOutput;
  while (!out.empty() && out.front() == '\n') out.remove_prefix(1);
  while (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  return Errorf("service %s is not running. Output << %s >>", name, out);
}

// BIRD (or BIRD6) liveness: its services run and its client gets a "BIRD..." answer.
Result<void> CheckBirdLive(platform::os::ProcessRunner& runner, bool six) {
  // This one name picks the service, the control socket and the message text: six gives "bird6"
  // and a socket ending in "bird6.ctl".
  const std::string daemon = six ? "bird6" : "bird";
  // confd is tested first. A failure of either service gives the same "<daemon>/confd is not live"
  // text, with the difference only in the cause.
  for (const std::string& service : {std::string("confd"), daemon}) {
    if (auto up = CheckService(runner, service); !up) {
      return Failed(Sprintf("nerova/node is not ready: %s/confd is not live: %%+v", daemon), up.error());
    }
  }
  const std::string socket = state::Paths().birdSocketDir + daemon + ".ctl";
  auto ran = runner.Run(Context::Background(), state::Paths().birdcl, {"-s", socket, "show", "status"});
  // Folds a non-zero exit into the error case, so a client that failed and one that could not be
  // run share the message below.
  if (ran && ran->exitCode != 0) ran = Errorf("exit status %d", ran->exitCode);
  if (!ran) return Failed(Sprintf("nerova/node is not ready: %s is not live: %%+v", daemon), ran.error());
  if (!ran->standardOutput.starts_with("BIRD")) {
    return Errorf("nerova/node is not ready: bad response from %s: %s", daemon, ran->standardOutput);
  }
  return Ok();
}

// The age of the nodename file sets how strict the check is. Below threshold no peer may be
// missing and no graceful restart may be running; from threshold on, one established peer is
// enough. With a threshold of 30 s, peer A established and peer B not, a file 10 s old fails
// naming B, and a file 40 s old passes.
Result<void> CheckBIRDReady(const std::string& family, std::chrono::nanoseconds threshold) {
  struct stat st {};
  if (::stat(state::Paths().healthNodenameFile.c_str(), &st) != 0) {
    return Errorf("failed to stat() nodename file: %v",
                  Error::New(Sprintf("stat %s: %s", state::Paths().healthNodenameFile, std::strerror(errno))));
  }
  NEROVA_TRY(auto peers, bird::GetPeers(family, bird::DefaultSocketPaths()));
  if (log::DebugOn()) {
    std::string text = "[";
    for (const auto& p : peers) {
      if (text.size() > 1) text += ' ';
      text += Sprintf("{%s %s %s %s %s %s}", p.PeerIP, p.PeerType, p.State, p.Since, p.BGPState, p.Info);
    }
    log::Debugf("peers: %v", text + "]");
  }
  int64_t established = 0;
  std::string notEstablished;
  for (const auto& p : peers) {
    if (p.BGPState == "Established") {
      ++established;
    } else {
      if (!notEstablished.empty()) notEstablished += ',';
      notEstablished += p.PeerIP;
    }
  }
  log::Infof("Number of node(s) with BGP peering established = %v", established);
  // Has to come before the age test: without peers established is 0, and an old file would then
  // fail with an empty list of names.
  if (peers.empty()) {
    log::Debug("There are no bgp peers, returning ready.");
    return Ok();
  }
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  const bool older = std::chrono::system_clock::now() - modified >= threshold;
  if (older) {
    if (established > 0) {
      log::Debugf("There exist(s) %v nerova node(s) with BGP peering established.", established);
      return Ok();
    }
    return Errorf("BGP not established with %+v", notEstablished);
  }
  if (!notEstablished.empty()) return Errorf("BGP not established with %+v", notEstablished);
  // Asked only for a file younger than threshold with no peer listed as missing, since the cases
  // above have all returned.
  NEROVA_TRY(bool restarting, bird::GRInProgress(family, bird::DefaultSocketPaths()));
  if (restarting) return Error::New("graceful restart in progress");
  return Ok();
}

// Reports the whole chunk as consumed, because libcurl fails the transfer on any other count.
// Without a write callback libcurl would print the body to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// A non-zero result makes libcurl abort the transfer. stop points to the flag in CheckTovakHealth
// that is set when its context is done.
int Progress(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

}  // namespace

Result<HealthAddresses> ReadHealthAddresses(const platform::os::Env& env) {
  std::string host = env.Get("TOVAK_HEALTHHOST");
  if (host.empty()) host = "localhost";
  std::string port = env.Get("TOVAK_HEALTHPORT");
  if (port.empty()) port = "9099";
  // The parsed number is dropped: this only rejects text that is no integer, and the URL takes
  // port as it was given.
  if (!stdx::gofmt::ParseInt(port, 10, 64)) return Errorf("Failed to parse value for port %q", port);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string base = "http://" + host + ":" + port;
  return HealthAddresses{.readiness = base + "/readiness", .liveness = base + "/liveness"};
}

// The environment is read once, on first use, so later changes to the variables have no effect
// here.
const HealthAddresses& Addresses() {
  static const HealthAddresses kAddresses = [] {
    auto read = ReadHealthAddresses(platform::os::ProcessEnv());
    if (!read) log::Fatal(read.error().Message());
    return read.value_or(HealthAddresses{});
  }();
  return kAddresses;
}

Result<void> CheckTovakHealth(const Context& ctx, const std::string& address, const std::string& probe) {
  static std::once_flag once;
  // The two Tovak checks may overlap, so the global setup is done once, before the first handle is
  // made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error::New("curl_easy_init failed");
  std::atomic<bool> stop{false};
  // Declared after stop and so destroyed before it, because the callback writes to stop by
  // reference.
  auto registration = ctx.OnDone([&stop] { stop = true; });
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  // libcurl calls Progress only when this is 0; otherwise the context could not interrupt a
  // running request.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &stop);
  if (stop) return Errorf("Get %q: %v", address, *ctx.Err());
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    // An abort through Progress also shows up as a curl error, so the context is asked first and
    // the message names the real reason.
    if (auto err = ctx.Err()) return Errorf("Get %q: %v", address, *err);
    return Errorf("Get %q: %s", address, errorText[0] != 0 ? std::string(errorText) : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 counts as a pass itself, as does 204, while 503 gives
  // "readiness probe reporting 503".
  if (status < 200 || status > 399) return Errorf("%s probe reporting %d", probe, status);
  return Ok();
}

// Reads the addresses whichever checks are chosen, even when only BIRD ones are.
Result<void> RunOutput(const Checks& checks) {
  platform::os::SubprocessRunner runner;
  return RunOutput(checks, Addresses(), runner);
}

Result<void> RunOutput(const Checks& checks, const HealthAddresses& addresses, platform::os::ProcessRunner& runner) {
  if (!checks.birdReady && !checks.bird6Ready && !checks.tovakReady && !checks.tovakLive && !checks.birdLive &&
      !checks.bird6Live) {
    return Error::New(
        "nerova/node check error: must specify at least one of -bird-live, -bird6-live, -tovak-live, -bird, "
        "-bird6, or -tovak");
  }
  auto [ctx, cancel] = stdx::context::WithTimeout(Context::Background(), checks.thresholdTime);
  stdx::sync::TaskGroup group(ctx);
  const auto threshold = checks.thresholdTime;
  if (checks.tovakLive) {
    // The tasks hold addresses and runner by reference, which holds because group.Wait() below
    // comes before this function returns.
    group.Go([&addresses](const Context& c) -> Result<void> {
      if (auto ok = CheckTovakHealth(c, addresses.liveness, "liveness"); !ok) {
        return Failed("nerova/node is not ready: Tovak is not live: %+v", ok.error());
      }
      return Ok();
    });
  }
  if (checks.birdLive) group.Go([&runner] { return CheckBirdLive(runner, false); });
  if (checks.bird6Live) group.Go([&runner] { return CheckBirdLive(runner, true); });
  if (checks.tovakReady) {
    group.Go([&addresses](const Context& c) -> Result<void> {
      if (auto ok = CheckTovakHealth(c, addresses.readiness, "readiness"); !ok) {
        return Failed("nerova/node is not ready: tovak is not ready: %+v", ok.error());
      }
      return Ok();
    });
  }
  if (checks.birdReady) {
    group.Go([threshold]() -> Result<void> {
      if (auto ok = CheckBIRDReady("4", threshold); !ok) {
        return Failed("nerova/node is not ready: BIRD is not ready: %+v", ok.error());
      }
      return Ok();
    });
  }
  if (checks.bird6Ready) {
    group.Go([threshold]() -> Result<void> {
      if (auto ok = CheckBIRDReady("6", threshold); !ok) {
        return Failed("nerova/node is not ready: BIRD6 is not ready: %+v", ok.error());
      }
      return Ok();
    });
  }
  auto done = group.Wait();
  // Only after Wait, since cancelling earlier would abort HTTP checks still in progress.
  cancel();
  return done;
}

void Run(const Checks& checks) {
  auto done = RunOutput(checks);
  if (!done) {
    std::cout << done.error().Message() << "\n";
    // Flushed before state::Exit, so the message is out even if that call does not return.
    std::cout.flush();
    state::Exit(1);
    std::exit(1);
  }
  state::Exit(0);
  std::exit(0);
}

}  // namespace nerova::node::health
