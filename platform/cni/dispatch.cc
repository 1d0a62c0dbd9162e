/*
 * Carries out one CNI plugin call: the command and its arguments come from environment variables,
 * the network configuration from stdin, and the answer goes to stdout. PluginMain binds the
 * process's streams and hands over to Dispatch, which turns the outcome of Run into an exit code
 * and prints a failure as JSON. Run checks the environment first, then the input's syntax and
 * network name, then its version, and only then calls the handler. That order decides which error
 * a caller sees when several things are wrong. VERSION is answered without reading stdin.
 */
#include "platform/cni/dispatch.h"

#include "lib/std/gofmt/excerpt.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/json/json.h"
#include "platform/cni/error.h"
#include "platform/cni/indent_internal.h"
#include "lib/std/json/go_syntax.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <optional>
#include <vector>

namespace nerova::platform::cni {
namespace {

// Linux's limit on interface names (IFNAMSIZ less the terminating NUL).
constexpr size_t kMaxInterfaceNameLength = 15;

namespace json = stdx::json;

// One bit for each command, so that a row of kVariables can hold the set of commands that need it.
enum Need : unsigned {
  kAdd = 1u << 0,
  kCheck = 1u << 1,
  kDel = 1u << 2,
  kGc = 1u << 3,
  kStatus = 1u << 4,
};

// VERSION and unknown commands give 0. They then need no variable besides CNI_COMMAND, and an
// unknown command is refused only at the end of Run.
unsigned CommandBit(std::string_view command) {
  if (command == "ADD") {
    return kAdd;
  }
  if (command == "CHECK") {
    return kCheck;
  }
  if (command == "DEL") {
    return kDel;
  }
  if (command == "GC") {
    return kGc;
  }
  if (command == "STATUS") {
    return kStatus;
  }
  return 0;
}

// The variables in the order they are read, with the commands that require each.
struct Variable {
  std::string_view name;
  unsigned requiredFor;
  std::string CmdArgs::*member;  // nullptr for CNI_COMMAND
};
// The order of the rows is the order of names in the error: ADD with nothing else set reports
// CNI_CONTAINERID,CNI_NETNS,CNI_IFNAME,CNI_PATH. A row with 0 is optional and is still copied into
// CmdArgs.
constexpr std::array<Variable, 7> kVariables = {{
    {"CNI_COMMAND", kAdd | kCheck | kDel | kGc | kStatus, nullptr},
    {"CNI_CONTAINERID", kAdd | kCheck | kDel, &CmdArgs::containerID},
    {"CNI_NETNS", kAdd | kCheck, &CmdArgs::netns},
    {"CNI_IFNAME", kAdd | kCheck | kDel, &CmdArgs::ifName},
    {"CNI_ARGS", 0, &CmdArgs::args},
    {"CNI_PATH", kAdd | kCheck | kDel | kGc | kStatus, &CmdArgs::path},
    {"CNI_NETNS_OVERRIDE", 0, &CmdArgs::netnsOverride},
}};

// ^[a-zA-Z0-9][a-zA-Z0-9_.\-]*$, the rule for container IDs and network names.
bool IsPlainName(std::string_view text) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  // Refusing empty text first is also what makes begin() + 1 below a valid position.
  if (text.empty() || !alnum(text.front())) {
    return false;
  }
  return std::all_of(text.begin() + 1, text.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

Result<void> ValidateInterfaceName(std::string_view name) {
  // Counts bytes, not characters. A name of 15 bytes passes and one of 16 is refused, which is why
  // the message says "less than" the limit plus one.
  if (name.size() > kMaxInterfaceNameLength) {
    return NewCniError(kErrInvalidEnvironmentVariables, "interface name is too long",
                       stdx::gofmt::Sprintf("interface name should be less than %d characters",
                                            kMaxInterfaceNameLength + 1));
  }
  if (name == "." || name == "..") {
    return NewCniError(kErrInvalidEnvironmentVariables, "interface name is . or ..");
  }
  // Walks by decoded character and not by byte, since a whitespace character such as U+2003 takes
  // several bytes and no single one of them would reveal it.
  for (size_t i = 0; i < name.size();) {
    const stdx::gofmt::DecodedRune decoded = stdx::gofmt::DecodeRune(name.substr(i));
    i += decoded.size;
    const char32_t r = decoded.rune;
    if (r == '/' || r == ':' || stdx::gofmt::IsSpace(r)) {
      return NewCniError(kErrInvalidEnvironmentVariables, "interface name contains / or : or whitespace characters");
    }
  }
  return Ok();
}

// The command and its arguments from the environment, or the code 4 error.
Result<std::pair<std::string, CmdArgs>> ReadEnvironment(const os::Env& env) {
  std::string command = env.Get("CNI_COMMAND");
  const unsigned bit = CommandBit(command);
  CmdArgs args;
  std::vector<std::string_view> missing;
  for (const Variable& variable : kVariables) {
    std::string value = env.Get(variable.name);
    // CNI_COMMAND, the row without a member, is tested apart from the bits: when it is empty, bit
    // is 0 and the mask alone would find nothing missing.
    if (value.empty() && (variable.member == nullptr || (variable.requiredFor & bit) != 0)) {
      missing.push_back(variable.name);
    }
    if (variable.member != nullptr) {
      args.*variable.member = std::move(value);
    }
  }
  // Reported after the loop, so that one error names all the missing variables.
  if (!missing.empty()) {
    std::string joined;
    for (std::string_view name : missing) {
      joined += (joined.empty() ? "" : ",") + std::string(name);
    }
    return NewCniError(kErrInvalidEnvironmentVariables, "required env variables [" + joined + "] missing");
  }
  // The other commands do not require these two values, so they go unchecked there. For ADD, CHECK
  // and DEL both are known to be non-empty by now.
  if ((bit & (kAdd | kCheck | kDel)) != 0) {
    if (!IsPlainName(args.containerID)) {
      return NewCniError(kErrInvalidEnvironmentVariables, "invalid characters in containerID", args.containerID);
    }
    NEROVA_CHECK(ValidateInterfaceName(args.ifName));
  }
  return std::make_pair(std::move(command), std::move(args));
}

// Reads to the end of the input, with limit as the largest size accepted; exactly limit bytes
// still pass.
Result<std::string> ReadStdin(std::istream& in, size_t limit) {
  std::string data;
  char buffer[64 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read normally comes up short and sets the fail bit, yet its bytes count. An input
    // of 100000 bytes arrives as 65536 and then 34464, and gcount tells how many to keep.
    data.append(buffer, static_cast<size_t>(in.gcount()));
    // Checked after each block, so an endless input is given up at most one buffer past the limit.
    if (data.size() > limit) {
      return NewCniError(kErrIOFailure, stdx::gofmt::Sprintf("error reading from stdin: input exceeds %d bytes", limit));
    }
  }
  // End of input leaves the eof and fail bits set, which is the normal way out of the loop; only
  // the bad bit means that reading itself failed.
  if (in.bad()) {
    return NewCniError(kErrIOFailure, "error reading from stdin: read failed");
  }
  return data;
}

struct NameOnly {
  std::string name;
  static constexpr auto JsonFields() { return json::Fields("", json::Field("name", &NameOnly::name)); }
};

struct ConfVersion {
  std::string cniVersion;
  static constexpr auto JsonFields() { return json::Fields("", json::Field("cniVersion", &ConfVersion::cniVersion)); }
};

// The JSON kind of a syntactically valid document that is neither an object nor null, as Go's
// decoder names it when refusing it; nothing for an object or null.
std::optional<std::string_view> NonObjectKind(std::string_view document) {
  // Relies on the syntax check having passed: the first non-blank byte then settles the kind. An
  // "n" can only begin null, and what is left for the default is a digit or a minus sign.
  const size_t first = document.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  switch (document[first]) {
    case '{':
    case 'n':
      return std::nullopt;
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

Result<void> CheckNetworkName(std::string_view stdinData) {
  // Must come before NonObjectKind, which would otherwise call a broken text such as "[1,2,tru" an
  // array instead of reporting its fault.
  if (auto fault = stdx::json::JsonSyntaxFault(stdinData)) {
    return NewCniError(kErrDecodingFailure, "error unmarshall network config: " + *fault);
  }
  // The wording of a Go plugin, whose decoder reads the name into an anonymous struct.
  if (auto kind = NonObjectKind(stdinData)) {
    return NewCniError(kErrDecodingFailure, "error unmarshall network config: json: cannot unmarshal " +
                                                std::string(*kind) +
                                                " into Go value of type struct { Name string \"json:\\\"name\\\"\" }");
  }
  auto conf = json::Decode<NameOnly>(stdinData);
  // Reached by a well-formed object whose name has the wrong type, for example {"name":5}.
  if (!conf) {
    return NewCniError(kErrDecodingFailure, "error unmarshall network config: " + conf.error().Message());
  }
  if (conf->name.empty()) {
    return NewCniError(kErrInvalidNetworkConfig, "missing network name");
  }
  if (!IsPlainName(conf->name)) {
    return NewCniError(kErrInvalidNetworkConfig, "invalid characters found in network name", conf->name);
  }
  return Ok();
}

// The configuration's cniVersion; absent or empty reads as "0.1.0".
Result<std::string> ConfigVersion(std::string_view stdinData) {
  // Decodes the input again for this one member, so a cniVersion of the wrong type is reported
  // only after the name has been accepted.
  auto decoded = json::Decode<ConfVersion>(stdinData);
  if (!decoded) {
    return NewCniError(kErrDecodingFailure, "decoding version from network config: " + decoded.error().Message());
  }
  return decoded->cniVersion.empty() ? std::string("0.1.0") : std::move(decoded->cniVersion);
}

Result<void> AcceptVersion(std::string_view stdinData, const PluginInfo& info) {
  NEROVA_TRY(const std::string version, ConfigVersion(stdinData));
  const auto& supported = info.supportedVersions;
  // Compares the text exactly, without ordering versions: "1.0" does not match a listed "1.0.0".
  if (std::find(supported.begin(), supported.end(), version) == supported.end()) {
    return NewCniError(
        kErrIncompatibleCNIVersion, "incompatible CNI versions",
        stdx::gofmt::Sprintf("config is %q, plugin supports %q", stdx::gofmt::ExcerptOf{version}, supported));
  }
  return Ok();
}

// CHECK, GC and STATUS: the configuration must be at least minimum, and so must a supported
// version be.
Result<void> RequireVersion(std::string_view stdinData, const PluginInfo& info, std::string_view minimum,
                            std::string_view command) {
  NEROVA_TRY(const std::string version, ConfigVersion(stdinData));
  // Fails when the version cannot be parsed, which is reported as a decoding error and kept apart
  // from a version that is merely too old.
  auto configOk = GreaterThanOrEqualTo(version, minimum);
  if (!configOk) {
    return NewCniError(kErrDecodingFailure, configOk.error().Message());
  }
  if (!*configOk) {
    return NewCniError(kErrIncompatibleCNIVersion, "config version does not allow " + std::string(command));
  }
  for (const std::string& supported : info.supportedVersions) {
    // Compares with the configuration's version and not with minimum. As that version is already
    // at least minimum, a supported version that passes here is too. With 0.4.0 and 1.0.0
    // supported and a configuration at 1.0.0, the first fails and the second ends the search.
    auto pluginOk = GreaterThanOrEqualTo(supported, version);
    if (!pluginOk) {
      return NewCniError(kErrDecodingFailure, pluginOk.error().Message());
    }
    if (*pluginOk) {
      return Ok();
    }
  }
  return NewCniError(kErrIncompatibleCNIVersion, "plugin version does not allow " + std::string(command));
}

Result<void> Call(const CmdFunc& handler, const CmdArgs& args, std::ostream& out) {
  // A command without a handler succeeds and prints nothing.
  if (!handler) {
    return Ok();
  }
  auto done = handler(args, out);
  if (!done) {
    // Handlers may return any error; here it becomes a CniError, the form that is printed as JSON.
    return Error::Make<CniError>(ErrorFromCause(done.error()));
  }
  return Ok();
}

Result<void> Run(const PluginIo& io, const PluginFuncs& funcs, const PluginInfo& info, std::string_view about) {
  // A plugin started by hand, without a command, describes itself on stderr and succeeds. With an
  // empty about text it goes on and fails because CNI_COMMAND is missing.
  if (io.env.Get("CNI_COMMAND").empty() && !about.empty()) {
    io.err << about << "\n";
    io.err << "CNI protocol versions supported: ";
    for (size_t i = 0; i < info.supportedVersions.size(); ++i) {
      io.err << (i == 0 ? "" : ", ") << info.supportedVersions[i];
    }
    io.err << "\n";
    io.err.flush();
    return Ok();
  }
  NEROVA_TRY(auto commandAndArgs, ReadEnvironment(io.env));
  auto& [command, args] = commandAndArgs;
  // An unknown command takes this path too, so with "{}" as input it fails for its missing network
  // name before the command itself is refused.
  if (command != "VERSION") {
    NEROVA_TRY(args.stdinData, ReadStdin(io.in, io.maxStdinBytes));
    NEROVA_CHECK(CheckNetworkName(args.stdinData));
  }
  if (command == "ADD" || command == "DEL") {
    NEROVA_CHECK(AcceptVersion(args.stdinData, info));
    return Call(command == "ADD" ? funcs.add : funcs.del, args, io.out);
  }
  if (command == "CHECK" || command == "GC" || command == "STATUS") {
    // The minimum comes first, so that a configuration too old for the command is told so and not
    // just called incompatible. The exact match is still needed after it: 0.4.1 is above CHECK's
    // 0.4.0 but is refused unless the plugin lists it.
    NEROVA_CHECK(RequireVersion(args.stdinData, info, command == "CHECK" ? "0.4.0" : "1.1.0", command));
    NEROVA_CHECK(AcceptVersion(args.stdinData, info));
    const CmdFunc& handler = command == "CHECK" ? funcs.check : command == "GC" ? funcs.gc : funcs.status;
    return Call(handler, args, io.out);
  }
  if (command == "VERSION") {
    auto written = internal::WriteAll(io.out, info.Encode(), "version answer to stdout");
    if (!written) {
      return NewCniError(kErrIOFailure, written.error().Message());
    }
    return Ok();
  }
  return NewCniError(kErrInvalidEnvironmentVariables, "unknown CNI_COMMAND: " + command);
}

}  // namespace

// Returns 0 on success and 1 on any failure; the CNI error code appears only in the printed JSON.
int Dispatch(const PluginIo& io, const PluginFuncs& funcs, const PluginInfo& info, std::string_view about) {
  auto done = Run(io, funcs, info, about);
  if (done) {
    return 0;
  }
  const CniError error = ErrorFromCause(done.error());
  // If the error cannot be written to stdout, stderr is the last place to report it, and the exit
  // code stays 1.
  if (auto printed = PrintError(error, io.out); !printed) {
    io.err << "Error writing error JSON to stdout: " << printed.error().Message() << "\n";
    io.err.flush();
  }
  return 1;
}

int PluginMain(const PluginFuncs& funcs, const PluginInfo& info, std::string_view about) {
  const PluginIo io{.env = os::ProcessEnv(), .in = std::cin, .out = std::cout, .err = std::cerr};
  return Dispatch(io, funcs, info, about);
}

}  // namespace nerova::platform::cni
