/*
 * Runs CNI steps by sending a JSON request to a Go driver's standard input and turning its output
 * lines into CniStep values. Make must come first: it builds the driver and lays out the plugin
 * and cache folders that the requests built here name. RunList and RunPlugin wait for the driver
 * and parse its output; Start returns the running process, whose finished result the caller passes
 * to Steps. The public env and mounts fields are read at each launch, so a change applies to later
 * runs.
 */
#include "tests/support/cni_runtime.h"

#include <sstream>

#include "tests/support/go_reference.h"

namespace nerova::tests {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDriverSource = "tests/support/testdata/cni_runtime.go";

// Links name in dir to target, replacing an older link.
Result<void> Link(const fs::path& dir, std::string_view name, const fs::path& target) {
  std::error_code ec;
  // A failed removal is not reported here: create_symlink overwrites ec, and a leftover entry
  // makes it fail because the name exists.
  fs::remove(dir / name, ec);
  fs::create_symlink(target, dir / name, ec);
  if (ec) {
    return Error::New("linking " + (dir / name).string() + " to " + target.string() + ": " + ec.message());
  }
  return {};
}

nlohmann::json RuntimeJson(const CniRuntimeArgs& rt) {
  // Starts as an explicit array so that no pairs encode as [] and not null. Each pair becomes a
  // two-element array, such as ["K8S_POD_NAME","web-0"], which keeps order and repeated keys where
  // an object would not.
  nlohmann::json args = nlohmann::json::array();
  for (const auto& [key, value] : rt.args) {
    args.push_back({key, value});
  }
  return {{"containerID", rt.containerID},
          {"netns", rt.netns},
          {"ifName", rt.ifName},
          {"args", args},
          {"capabilityArgs", rt.capabilityArgs}};
}

}  // namespace

bool CniRuntimeAvailable() { return GoAvailable() && GoCniLibraryAvailable() && fs::exists(fs::path(kHostLocalPlugin)); }

Result<CniRuntime> CniRuntime::Make(const fs::path& dir, const std::string& binary) {
  CniRuntime runtime;
  NEROVA_TRY(runtime.driver_, BuildGoProgramFile(kDriverSource));
  runtime.pluginDir_ = dir / "bin";
  runtime.cacheDir_ = dir / "cache";
  std::error_code ec;
  fs::create_directories(runtime.pluginDir_, ec);
  fs::create_directories(runtime.cacheDir_, ec);
  if (ec) {
    return Error::New("making " + dir.string() + ": " + ec.message());
  }
  // A relative binary would resolve against the plugin folder holding the link, so pass an
  // absolute path.
  NEROVA_CHECK(Link(runtime.pluginDir_, "nerova", binary));
  NEROVA_CHECK(Link(runtime.pluginDir_, "nerova-ipam", binary));
  NEROVA_CHECK(Link(runtime.pluginDir_, "host-local", fs::path(kHostLocalPlugin)));
  return runtime;
}

nlohmann::json CniRuntime::ListRequest(const nlohmann::json& conflist, const CniRuntimeArgs& rt,
                                       const std::vector<std::string>& steps) const {
  return {{"pluginDir", pluginDir_.string()},
          {"cacheDir", cacheDir_.string()},
          {"conflist", conflist},
          {"runtime", RuntimeJson(rt)},
          {"steps", steps}};
}

Result<std::vector<CniStep>> CniRuntime::RunList(const nlohmann::json& conflist, const CniRuntimeArgs& rt,
                                                 const std::vector<std::string>& steps) const {
  return Run(ListRequest(conflist, rt, steps));
}

Result<std::vector<CniStep>> CniRuntime::RunPlugin(const std::string& type, const nlohmann::json& conf,
                                                   const CniRuntimeArgs& rt,
                                                   const std::vector<std::string>& steps) const {
  // Sends "plugin" where ListRequest sends "conflist"; the other members are the same.
  return Run({{"pluginDir", pluginDir_.string()},
              {"cacheDir", cacheDir_.string()},
              {"plugin", {{"type", type}, {"conf", conf}}},
              {"runtime", RuntimeJson(rt)},
              {"steps", steps}});
}

ProcessOptions CniRuntime::Options(const nlohmann::json& request) const {
  std::vector<std::string> all = GoEnvironment();
  all.insert(all.end(), env.begin(), env.end());
  return {.stdinText = request.dump(), .env = std::move(all)};
}

Result<std::unique_ptr<StartedProcess>> CniRuntime::Start(const nlohmann::json& request) const {
  const std::vector<std::string> command = {driver_.string()};
  return StartedProcess::Start(mounts.empty() ? command : InMountNamespace(mounts, command), Options(request));
}

Result<std::vector<CniStep>> CniRuntime::Run(const nlohmann::json& request) const {
  const std::vector<std::string> command = {driver_.string()};
  NEROVA_TRY(ProcessResult run,
             RunProcess(mounts.empty() ? command : InMountNamespace(mounts, command), Options(request)));
  return Steps(run);
}

Result<std::vector<CniStep>> CniRuntime::Steps(const ProcessResult& run) {
  // A non-zero exit fails the whole run, dropping lines already printed; a single step's failure
  // is read from its "error" member below.
  if (run.exitCode != 0) {
    return Error::New("the CNI runtime driver exited with " + std::to_string(run.exitCode) + ":\n" + run.err);
  }
  std::vector<CniStep> steps;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions off, bad JSON comes back as a discarded value, so the offending line can be
    // reported; an empty line is refused the same way.
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return Error::New("the CNI runtime driver printed a line that is no JSON object: " + line);
    }
    CniStep step;
    // An absent member takes the default given here: {"step":"del"} yields an empty error and code
    // 0, so Ok() is true. A member present with the wrong type makes value() throw.
    step.step = parsed.value("step", "");
    step.error = parsed.value("error", "");
    step.code = parsed.value("code", 0u);
    step.result = parsed.value("result", nlohmann::json());
    step.current = parsed.value("current", nlohmann::json());
    step.cniVersion = parsed.value("cniVersion", "");
    step.capabilities = parsed.value("capabilities", std::vector<std::string>{});
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace nerova::tests
