// Fuzz entry point: the first byte picks a parameter (every keyword, some with arguments) or
// one of the two key/value list readers, the rest is the raw text. A parse must never crash,
// hang or trip the sanitizers (float-to-integer conversions included), must give the same
// answer twice, and a value it gives must print.

#include "lib/std/errors/errors.h"
#include "platform/log/log.h"
#include "platform/os/host_files_testing.h"
#include "tovak/config/keywords.h"
#include "tovak/config/list_params.h"
#include "tovak/config/scalar_params.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace nerova::tovak::config;

// Ends the process with abort, which stays in builds where NDEBUG removes assert; the fuzzer then
// keeps the input as a crash.
void Require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

// Holds the configured parameters and the fake file system they read. FileParam objects in the
// list keep a pointer to files, so the object must stay at one address and files must outlive
// them; declaring files first makes it the last of the two to be destroyed.
struct Params {
  nerova::platform::os::testing::FakeHostFiles files;
  std::vector<ParamPtr> all;

  Params() {
    nerova::platform::log::SetLevel(nerova::platform::log::Level::kPanic);
    files.SetExecutableDir("/opt/nerova");
    files.AddFile("/opt/nerova/plugin", 0755);
    files.AddFile("/usr/bin/tool", 0755);
    (void)files.Env().Set("PATH", "/usr/bin");
    for (std::string_view keyword : Keywords()) {
      all.push_back(Configured(keyword));
    }
    // A few with the arguments the configuration record gives them.
    auto ranges = Configured("int");
    // The static_cast calls here are unchecked: each keyword must make exactly the type named, or
    // the write is undefined behaviour. These ranges leave gaps to hit: -1 is inside, -2 to -4 and
    // 10000 are outside.
    static_cast<IntParam&>(*ranges).ranges = {{0, 9999}, {-1, -1}, {kMinInt64, -5}};
    all.push_back(std::move(ranges));
    auto bounded = Configured("seconds");
    static_cast<SecondsParam&>(*bounded).min = 1;
    static_cast<SecondsParam&>(*bounded).max = 3600;
    all.push_back(std::move(bounded));
    auto executable = Configured("file");
    static_cast<FileParam&>(*executable).executable = true;
    static_cast<FileParam&>(*executable).mustExist = true;
    all.push_back(std::move(executable));
    auto nilOnEmpty = Configured("regexp");
    static_cast<RegexpPatternParam&>(*nilOnEmpty).flags = {"nil-on-empty"};
    all.push_back(std::move(nilOnEmpty));
    auto anyDelimiter = Configured("iface-list-regexp");
    static_cast<RegexpPatternListParam&>(*anyDelimiter).delimiter = "";
    all.push_back(std::move(anyDelimiter));
  }

  // Builds a keyword's parameter and fills in what its type needs from outside, such as files or a
  // service lookup. A fresh object comes back each time, so the special settings above do not
  // touch the plain entry for the same keyword.
  ParamPtr Configured(std::string_view keyword) {
    auto made = NewParamForKeyword(keyword);
    Require(made.ok());
    ParamPtr p = *std::move(made);
    p->GetMetadata().name = "FuzzParam";
    if (auto* file = dynamic_cast<FileParam*>(p.get())) {
      file->files = &files;
    } else if (auto* oneof = dynamic_cast<OneofListParam*>(p.get())) {
      oneof->lowerCaseOptionsToCanonical = {{"enabled", "Enabled"}, {"disabled", "Disabled"}};
    } else if (auto* servers = dynamic_cast<ServerListParam*>(p.get())) {
      servers->getKubernetesService =
          [](std::string_view ns, std::string_view name) -> nerova::Result<nerova::platform::k8s::core::Service> {
        if (name.size() % 2 == 0) {
          return nerova::Error::New("no service " + std::string(ns) + "/" + std::string(name));
        }
        nerova::platform::k8s::core::Service s;
        s.spec.clusterIP = name.size() % 3 == 0 ? "None" : "10.96.0.10";
        s.spec.ports.push_back({.port = static_cast<int32_t>(name.size() * 997)});
        return s;
      };
    }
    return p;
  }
};

std::string Outcome(const nerova::Result<ParamValue>& r) {
  return r ? "ok " + FormatValue(*r) : "err " + r.error().Message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Params* params = new Params();
  if (size == 0) {
    return 0;
  }
  // With N parameters, 0 to N-1 pick a parameter, N the key/value reader and N+1 the duration
  // reader. Adding a parameter changes N, so a saved input may then pick another target.
  const size_t choice = data[0] % (params->all.size() + 2);
  const std::string_view raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (choice == params->all.size()) {
    auto a = ParseKeyValueList(raw);
    auto b = ParseKeyValueList(raw);
    Require(a.ok() == b.ok() && (a ? *a == *b : a.error().Message() == b.error().Message()));
    return 0;
  }
  if (choice == params->all.size() + 1) {
    auto a = ParseKeyDurationList(raw);
    auto b = ParseKeyDurationList(raw);
    Require(a.ok() == b.ok() && (a ? *a == *b : a.error().Message() == b.error().Message()));
    return 0;
  }
  const Param& param = *params->all[choice];
  // Comparing text makes each value print, and lets two NaN results count as equal, which they
  // would not as doubles.
  Require(Outcome(param.Parse(raw)) == Outcome(param.Parse(raw)));
  return 0;
}
