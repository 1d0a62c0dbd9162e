// tests/support/curl.cc: requests through the curl command.

#include "tests/support/curl.h"

#include "tests/support/process.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace nerova::tests {

// A run that could not start falls back to a default ProcessResult, so both outcomes are judged by
// one exit code.
bool HaveCurl() { return RunProcess({"curl", "--version"}).value_or(ProcessResult{}).exitCode == 0; }

CurlReply Curl(const std::string& url, const std::vector<std::string>& args) {
  // The -w format puts a line break and the status after the body, which makes curl's own text the
  // last line of the output.
  std::vector<std::string> argv = {"curl", "-sS", "-g", "-o", "-", "-w", "\n%{http_code}", "--max-time", "10"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  auto run = RunProcess(argv, {.timeout = std::chrono::seconds(30)});
  CurlReply reply;
  if (!run) {
    reply.err = run.error().Message();
    return reply;
  }
  reply.exitCode = run->exitCode;
  reply.err = run->err;
  // The body may hold line breaks itself, so the search runs from the end: "a\nb\n200" is cut at
  // index 3, giving "a\nb" and 200. Without an answer curl writes 000, which becomes 0.
  const size_t cut = run->out.rfind('\n');
  if (cut == std::string::npos) {
    return reply;
  }
  reply.status = std::atoi(run->out.c_str() + cut + 1);
  reply.body = run->out.substr(0, cut);
  return reply;
}

CurlReply WaitForAnswer(const std::string& url, const std::vector<std::string>& args) {
  CurlReply reply;
  for (int attempt = 0; attempt < 200; ++attempt) {
    reply = Curl(url, args);
    if (reply.status != 0) {
      return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server is still starting
  }
  return reply;
}

}  // namespace nerova::tests
