// What ADD waits for before it works: the node name file and the readiness gates.
#include "cni-plugin/internal/pkg/utils/utils.h"
#include "cni-plugin/pkg/plugin/plugin.h"
#include "lib/std/chans/select.h"
#include "lib/std/gofmt/format.h"
#include "platform/log/log.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace nerova::cni_plugin::plugin {
namespace {

namespace log = platform::log;
using namespace std::chrono_literals;
using stdx::gofmt::Errorf;

constexpr auto kNodenameFileTimeout = 30s;

// Takes the response body and drops it; without a write callback libcurl would print it to
// standard output, where a CNI plugin's result goes. Returning less than size * count would fail
// the transfer.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

Result<void> WaitForNodenameFile(const types::NetConf& conf, const wait::WaitOptions& options) {
  if (conf.nodenameFileOptional) {
    return Ok();
  }
  const std::string path = conf.nodenameFile.empty() ? utils::Paths().nodenameFile : conf.nodenameFile;
  if (Result<void> waited = wait::ForFileWithTimeout(path, kNodenameFileTimeout, options); !waited) {
    // %w keeps the wait's own error in the chain, in front of the hint.
    return Errorf("%w: check that the nerova/node container is running and has mounted /var/lib/nerova/",
                  waited.error());
  }
  log::Debugf("%s exists", path);
  return Ok();
}

// Sends one GET and judges the status alone; a transport failure returns curl's text instead.
Result<void> IsEndpointReady(std::string_view url, std::chrono::nanoseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    return Error::New("curl_easy_init failed");
  }
  // curl needs a terminated string, which a string_view does not promise.
  const std::string address(url);
  char errorText[CURL_ERROR_SIZE] = {};
  // The cast truncates and curl reads 0 as no limit, so 500 µs becomes 0 and is raised to 1 ms.
  const long limitMs = std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  curl_easy_setopt(curl.get(), CURLOPT_URL, address.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // "*" matches every host, so proxy variables in the environment cannot divert the check.
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  // A redirect stays unfollowed, so a 302 is itself the answer and counts as ready.
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, limitMs);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
  if (const CURLcode code = curl_easy_perform(curl.get()); code != CURLE_OK) {
    return Errorf("Get %q: %s", address, errorText[0] != 0 ? std::string(errorText) : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status >= 200 && status <= 399) {
    return Ok();
  }
  return Errorf("endpoint is not ready, response code returned:%d", status);
}

// Waits before asking: with a 5 s interval and a 30 s limit, quick failing checks run at 5, 10,
// 15, 20 and 25 s, and at 30 s the context's error is returned.
Result<void> PollEndpointReadiness(std::string_view url, std::chrono::nanoseconds interval,
                                   std::chrono::nanoseconds timeout, stdx::clock::Clock& clock) {
  auto [ctx, cancel] = clock.WithTimeout(Context::Background(), timeout);
  for (;;) {
    stdx::chans::Select().Done(ctx, [] {}).Recv(clock.After(interval), [](auto) {}).Wait();
    // The limit wins over a check falling due at the same moment.
    if (std::optional<Error> ended = ctx.Err()) {
      return *ended;
    }
    // The interval also caps the request; ctx is not passed in, so a check begun just before the
    // limit can outlast it.
    Result<void> ready = IsEndpointReady(url, interval);
    if (ready) {
      return Ok();
    }
    log::Errorf("Endpoint may not be ready:%v", ready.error());
  }
}

}  // namespace nerova::cni_plugin::plugin
