/*
 * Writes a shell script named powershell.exe into a fresh temporary folder and steers it through
 * small files beside it. The setters write or remove those files through SetKnob, and the script
 * looks for them at each run, so a change reaches the next run without touching the script. In the
 * other direction the script appends its arguments to a calls file, which Calls parses back.
 */
#include "tests/support/powershell_shim.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nerova::tests {
namespace {

// Arguments are recorded one run a line, each argument followed by a 0x1f byte.
constexpr char kScript[] = R"sh(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\037' "$a"; done >>"$dir/calls"
printf '\n' >>"$dir/calls"
if [ "$#" -ne 2 ] || [ "$1" != "-c" ]; then
  echo "powershell shim: only -c <command> is accepted" >&2
  exit 64
fi
if [ -f "$dir/pause" ]; then sleep "$(cat "$dir/pause")"; fi
if [ -f "$dir/stdout" ]; then cat "$dir/stdout"; fi
if [ -f "$dir/stderr" ]; then cat "$dir/stderr" >&2; fi
if [ -f "$dir/exit" ]; then exit "$(cat "$dir/exit")"; fi
exec /bin/sh -c "$2"
)sh";

}  // namespace

PowershellShim::PowershellShim() {
  std::string pattern = (std::filesystem::temp_directory_path() / "nerova-pwsh-XXXXXX").string();
  // mkdtemp fills in the X's in place, so pattern holds the folder's real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  dir_ = pattern;
  const auto script = dir_ / "powershell.exe";
  std::ofstream(script) << kScript;
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

PowershellShim::~PowershellShim() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PowershellShim::PathFirst(std::string_view path) const {
  // An empty path gets no colon: a trailing one would add an empty entry, which a PATH search
  // takes as the current directory.
  return path.empty() ? dir_.string() : dir_.string() + ":" + std::string(path);
}

std::vector<std::vector<std::string>> PowershellShim::Calls() const {
  std::ifstream in(dir_ / "calls");
  std::vector<std::vector<std::string>> calls;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::stringstream words(line);
    std::string arg;
    // Each argument ends with the separator, so "-c", 0x1f, "ls", 0x1f gives {"-c", "ls"} with no
    // empty argument after it. A run without arguments leaves a blank line and gives an empty
    // list.
    while (std::getline(words, arg, '\x1f')) {
      args.push_back(arg);
    }
    calls.push_back(std::move(args));
  }
  return calls;
}

void PowershellShim::SetKnob(std::string_view name, std::optional<std::string_view> value) const {
  const auto path = dir_ / name;
  if (!value) {
    std::filesystem::remove(path);
    return;
  }
  std::ofstream(path) << *value;
}

void PowershellShim::SetExitStatus(std::optional<int> status) const {
  if (!status) {
    SetKnob("exit", std::nullopt);
    return;
  }
  SetKnob("exit", std::to_string(*status));
}

void PowershellShim::SetOutput(std::string_view out, std::string_view err) const {
  SetKnob("stdout", out.empty() ? std::nullopt : std::optional(out));
  SetKnob("stderr", err.empty() ? std::nullopt : std::optional(err));
}

void PowershellShim::SetPause(std::string_view seconds) const {
  SetKnob("pause", seconds.empty() ? std::nullopt : std::optional(seconds));
}

}  // namespace nerova::tests
