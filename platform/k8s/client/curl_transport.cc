// platform/k8s/client/curl_transport.cc: HTTP(S) requests through libcurl's multi interface,
// so that a context's end wakes a waiting transfer at once.

#include "platform/k8s/client/curl_transport.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/errors/errno_error.h"
#include "lib/std/gofmt/excerpt.h"
#include "platform/os/file.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::platform::k8s::client {

// Where the server is: the parts of RestConfig::host. Outside the unnamed namespace, since
// CurlTransport::State holds one.
struct ServerAddress {
  std::string scheme;      // "http" or "https"
  std::string host;        // as written, brackets included for IPv6
  std::string port;        // "" when the URL gives none
  std::string pathPrefix;  // "" or "/prefix" without a trailing "/"
};

namespace {

Result<ServerAddress> ParseHost(std::string_view text) {
  ServerAddress address;
  std::string_view rest = text;
  if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
    address.scheme = stdx::ascii::ToLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  } else {
    address.scheme = "https";
  }
  if (address.scheme != "http" && address.scheme != "https") {
    return Error::New("API server host: the scheme must be http or https, not " +
                      stdx::gofmt::QuoteExcerpt(address.scheme));
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.size() < rest.size()) {
    std::string_view prefix = rest.substr(authority.size());
    // Request paths bring their own leading "/", so trailing ones go; a lone "/" leaves an empty
    // prefix.
    while (!prefix.empty() && prefix.back() == '/') {
      prefix.remove_suffix(1);
    }
    address.pathPrefix = std::string(prefix);
  }
  // The host ends up in the URL of each request, and Perform quotes that URL in its errors, so
  // credentials must not get in here.
  if (authority.find('@') != std::string_view::npos) {
    return Error::New("API server host: user information in the URL is not accepted");
  }
  size_t portSep = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon comes
  // before "]", so there is no port; in "[::1]:6443" it comes after.
  if (portSep != std::string_view::npos && (bracket == std::string_view::npos || portSep > bracket)) {
    address.port = std::string(authority.substr(portSep + 1));
    authority = authority.substr(0, portSep);
  }
  if (authority.empty()) {
    return Error::New("API server host names no host");
  }
  address.host = std::string(authority);
  return address;
}

bool Unreserved(unsigned char c) {
  return absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Takes an unsigned char because a negative value would index outside kHex. A space (0x20) becomes
// "%20".
void PercentEscape(std::string& out, unsigned char c) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Expects an unescaped path: "%" is itself escaped, so "a%2Fb" would go out as "a%252Fb". "/" is
// kept as the segment separator, while "?" and "#" are escaped and cannot end the path early.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (Unreserved(c) || c == '/' || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' ||
        c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
      out += static_cast<char>(c);
    } else {
      PercentEscape(out, c);
    }
  }
  return out;
}

// Form encoding of one query key or value, spaces as "+".
void EscapeQueryPart(std::string& out, std::string_view text) {
  // "&", "=" and "+" are escaped too, so a value cannot split the query: "spec.nodeName=node-1"
  // becomes "spec.nodeName%3Dnode-1".
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      PercentEscape(out, c);
    }
  }
}

// The three deleters let Perform return from any point without leaking a handle or list.
struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One transfer's progress, reached from curl's callbacks.
struct Transfer {
  // The four pointers are borrowed from Perform's frame, which outlives the transfer.
  CURL* easy = nullptr;
  const Context* ctx = nullptr;
  const ResponseHeadHandler* onHead = nullptr;
  const BodyChunkHandler* onChunk = nullptr;
  // Headers are gathered by OnHeaderLine and the status is set by DeliverHead; the body stays
  // empty, since its chunks go straight to onChunk.
  HttpResponse head;
  bool headDelivered = false;
  // Tells a stop asked for by onChunk from a real write failure; curl's result code alone would
  // not.
  bool stoppedByHandler = false;

  // Called at the end of the header lines, before each body chunk and after a successful transfer;
  // the first call wins, so onHead runs at most once and before any onChunk.
  void DeliverHead() {
    if (headDelivered) {
      return;
    }
    headDelivered = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    (*onHead)(head);
  }
};

// Curl passes one header line at a time, without a terminating NUL. Each path returns the full
// size, because any other value makes curl abort the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->head.headers.clear();  // a new response (after an interim 1xx one)
    return size * count;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.empty()) {
    // The end of a head: hand over a final one now, before any body arrives (a watch may
    // send nothing for a long time).
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    // After an interim 100 head the code is still 100, so nothing is delivered; the next status
    // line clears the headers and the final head follows.
    if (code >= 200) {
      transfer->DeliverHead();
    }
    return size * count;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return size * count;
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
    value.remove_prefix(1);
  }
  // Repeated names stay separate entries in the order received, with the name's letter case as
  // sent.
  transfer->head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->DeliverHead();
  if (!(*transfer->onChunk)(std::string_view(data, size * count))) {
    transfer->stoppedByHandler = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

// A non-zero result makes curl abort the transfer; Perform then finds the context's error and
// reports that rather than curl's.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->ctx->Done() ? 1 : 0;
}

void GlobalInit() {
  // A function-local static runs its initializer once, even when several threads create their
  // first transport together.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

}  // namespace

// Stays at one heap address for the transport's life: the share handle keeps a raw pointer to it,
// and curl reads certificate bytes in place from its config.
struct CurlTransport::State {
  rest::RestConfig config;
  CurlTransportOptions options;
  ServerAddress server;

  std::mutex tokenMu;
  std::string token;  // the bearer token in use; guarded by tokenMu
  struct timespec tokenMtime {};
  // No file has size -1, so the first Token() call with a token file reads it.
  off_t tokenSize = -1;

  // Perform makes new handles for each request; the share lets them reuse resolved names and TLS
  // sessions. Connections are not shared.
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  ~State() {
    // Cleanup calls the lock functions, so it has to run here, while shareLocks still exists.
    if (share != nullptr) {
      curl_share_cleanup(share);
    }
  }

  // The token to send now, re-read from the token file when the file changed.
  std::string Token() {
    // Held across the file read as well, so concurrent requests do not read a changed file twice.
    // The caller gets a copy, which a later reload cannot alter.
    std::lock_guard lock(tokenMu);
    if (!config.bearerTokenFile.empty()) {
      struct stat info {};
      // A file that cannot be examined or read leaves the last good token in use. The recorded
      // size and time then stay as they were, so the next call tries again.
      if (::stat(config.bearerTokenFile.c_str(), &info) == 0 &&
          (info.st_size != tokenSize || info.st_mtim.tv_sec != tokenMtime.tv_sec ||
           info.st_mtim.tv_nsec != tokenMtime.tv_nsec)) {
        if (auto text = os::ReadFile(config.bearerTokenFile)) {
          token = std::string(stdx::ascii::StripWhitespace(*text));
          // These come from before the read: if the file is replaced in between, they differ from
          // the new file's and the next call reads it again.
          tokenSize = info.st_size;
          tokenMtime = info.st_mtim;
        }
      }
    }
    return token;
  }
};

namespace {

// Curl's shared or exclusive access kind is ignored; each data kind has one mutex, and both kinds
// of access take it exclusively.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlTransport::State*>(user)->shareLocks[data].lock();
}
void ShareUnlock(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlTransport::State*>(user)->shareLocks[data].unlock();
}

}  // namespace

Result<std::shared_ptr<CurlTransport>> CurlTransport::New(const rest::RestConfig& config,
                                                          CurlTransportOptions options) {
  GlobalInit();
  NEROVA_TRY(ServerAddress server, ParseHost(config.host));
  const rest::TLSClientConfig& tls = config.tlsClientConfig;
  const bool hasCert = !tls.certData.empty() || !tls.certFile.empty();
  const bool hasKey = !tls.keyData.Empty() || !tls.keyFile.empty();
  // Inline data and files may be mixed, such as certData with keyFile; only half a pair is
  // refused.
  if (hasCert != hasKey) {
    return Error::New("a client certificate needs its key, and a key its certificate");
  }
  if (tls.insecure && (!tls.caData.empty() || !tls.caFile.empty())) {
    return Error::New("specifying a root certificates file with the insecure flag is not allowed");
  }
  auto state = std::make_unique<State>();
  state->config = config;
  state->options = options;
  state->server = std::move(server);
  state->token = config.bearerToken.Reveal();
  if (!config.bearerTokenFile.empty()) {
    // Token() keeps quiet about a file it cannot read, so this separate read turns a bad path into
    // an error at creation. The Token() call below then replaces the configured token with the
    // file's.
    if (auto text = os::ReadFile(config.bearerTokenFile); !text) {
      return Error::Wrap(std::move(text).error(), "reading the bearer token file");
    }
    (void)state->Token();
  }
  state->share = curl_share_init();
  if (state->share == nullptr) {
    return Error::New("curl: cannot create a share handle");
  }
  curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  // Moving the unique_ptr into the transport later does not move the State, so this pointer stays
  // valid.
  curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(state)));
}

CurlTransport::CurlTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because the unique_ptr needs the complete State to delete it.
CurlTransport::~CurlTransport() = default;

std::string CurlTransport::UrlOf(const HttpRequest& request) const {
  const ServerAddress& server = state_->server;
  const std::string& serverName = state_->config.tlsClientConfig.serverName;
  std::string url = server.scheme + "://";
  url += (server.scheme == "https" && !serverName.empty()) ? serverName : server.host;
  if (!server.port.empty()) {
    url += ':';
    url += server.port;
  }
  url += EscapePath(server.pathPrefix);
  url += EscapePath(request.path);
  char sep = '?';
  for (const auto& [key, value] : request.query) {
    url += sep;
    sep = '&';
    EscapeQueryPart(url, key);
    url += '=';
    EscapeQueryPart(url, value);
  }
  return url;
}

// Collects the whole body in memory. An HTTP status such as 404 is a response, not an error; an
// error means the transfer itself failed, and then any partial body is dropped.
Result<HttpResponse> CurlTransport::RoundTrip(const Context& ctx, const HttpRequest& request) {
  HttpResponse response;
  ResponseHeadHandler onHead = [&](const HttpResponse& head) {
    response.status = head.status;
    response.headers = head.headers;
  };
  BodyChunkHandler onChunk = [&](std::string_view chunk) {
    response.body.append(chunk);
    return true;
  };
  Result<void> done = Perform(ctx, request, onHead, onChunk, /*stream=*/false);
  if (!done) {
    return std::move(done).error();
  }
  return response;
}

Result<void> CurlTransport::Stream(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                                   const BodyChunkHandler& onChunk) {
  return Perform(ctx, request, onHead, onChunk, /*stream=*/true);
}

// Blocks the calling thread until the transfer ends. Each call owns its handles, so concurrent
// calls meet only in the share and the token. Succeeds when the response is complete or onChunk
// asked to stop.
Result<void> CurlTransport::Perform(const Context& ctx, const HttpRequest& request, const ResponseHeadHandler& onHead,
                                    const BodyChunkHandler& onChunk, bool stream) {
  const std::string url = UrlOf(request);
  auto failure = [&](std::string_view reason) {
    return Error::New(fmt::format("{} {}: {}", request.method, url, reason));
  };
  if (auto err = ctx.Err()) {
    return Error::WithCause(fmt::format("{} {}: {}", request.method, url, err->Message()), *err);
  }
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    return failure("curl: cannot create a handle");
  }
  CURL* h = easy.get();
  std::array<char, CURL_ERROR_SIZE> errorText{};
  Transfer transfer{.easy = h, .ctx = &ctx, .onHead = &onHead, .onChunk = &onChunk, .head = {}};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Redirect following is left off, curl's default, so a 3xx status reaches the caller as it is.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Curl calls the progress function only when this is 0.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(state_->options.connectTimeout.count()));

  // The transfer's time bound: the request timeout (not for streams) and the context's deadline.
  std::optional<std::chrono::milliseconds> bound;
  bool boundIsDeadline = false;
  if (!stream && state_->options.requestTimeout.count() > 0) {
    bound = state_->options.requestTimeout;
  }
  if (auto deadline = ctx.Deadline()) {
    // Rounded up and raised to at least 1 ms, because curl reads a timeout of 0 as none: 0.4 ms
    // left becomes 1, and so does a deadline just passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    left = std::max(left, std::chrono::milliseconds(1));
    // The smaller bound wins, and a tie counts as the deadline. With a 30 s request timeout and 10
    // s left, the bound is 10 s and its expiry is reported as the context's.
    if (!bound || left <= *bound) {
      bound = left;
      boundIsDeadline = true;
    }
  }
  if (bound) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(bound->count()));
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // An empty POST, PUT or PATCH still declares a body of length 0, while an empty DELETE sends
    // none.
    if (!request.body.empty() || request.method != "DELETE") {
      // The explicit size lets the body hold NUL bytes. Curl does not copy the body, so the
      // request must outlive the transfer.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool hasAuthorization = false;
  auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      // Appending returns the same first node, so the old pointer is released first; reset alone
      // would free the list just grown.
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) {
    // A line break would let a value start a further header, and a colon would shift where the
    // name ends.
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return failure("header " + stdx::gofmt::QuoteExcerpt(name) + " holds a line break or colon");
    }
    hasAuthorization = hasAuthorization || stdx::ascii::EqualsIgnoreCase(name, "authorization");
    // In curl's syntax "Name;" sends a header with an empty value, whereas "Name:" would remove
    // it.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasAuthorization) {
    // Fetched for each request, so a rotated token file takes effect without a new transport. An
    // Authorization header from the caller, in any letter case, takes precedence.
    if (std::string token = state_->Token(); !token.empty()) {
      // A line break would end the header and start another one of the token's making.
      if (token.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        return failure("the bearer token holds a line break or NUL byte");
      }
      addHeader("Authorization: Bearer " + token);
    }
  }
  // Removes the "Expect: 100-continue" that curl may add to larger bodies, and with it the wait
  // for an interim answer.
  addHeader("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const rest::TLSClientConfig& tls = state_->config.tlsClientConfig;
  curl_blob caBlob{};
  curl_blob certBlob{};
  curl_blob keyBlob{};
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (tls.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // A configured CA is the only root trusted: curl would otherwise also trust the system's
  // certificate directory, which it searches besides the CA bundle.
  if (!tls.caData.empty()) {
    // Inline data wins over a file, here and for the certificate and key. NOCOPY makes curl read
    // the bytes in place, so they must stay unchanged until the transfer ends.
    caBlob = {const_cast<char*>(tls.caData.data()), tls.caData.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &caBlob);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (!tls.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (!tls.certData.empty()) {
    certBlob = {const_cast<char*>(tls.certData.data()), tls.certData.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &certBlob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!tls.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, tls.certFile.c_str());
  }
  if (!tls.keyData.Empty()) {
    const std::string& key = tls.keyData.Reveal();
    keyBlob = {const_cast<char*>(key.data()), key.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &keyBlob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!tls.keyFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEY, tls.keyFile.c_str());
  }
  std::string connectTo;
  std::unique_ptr<curl_slist, SlistDeleter> connectToList;
  if (state_->server.scheme == "https" && !tls.serverName.empty() && tls.serverName != state_->server.host) {
    // The URL names serverName, so that SNI and the certificate check use it; the connection
    // still goes to the configured host.
    connectTo = fmt::format("{}:{}:{}:{}", tls.serverName, state_->server.port, state_->server.host,
                            state_->server.port);
    connectToList.reset(curl_slist_append(nullptr, connectTo.c_str()));
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectToList.get());
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return failure("curl: cannot start the transfer");
  }
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    CURLM* m = multi.get();
    // curl_multi_wakeup may be called from another thread and ends the poll below early. The inner
    // block destroys the registration while the multi handle still exists.
    stdx::context::Registration wake = ctx.OnDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        curl_multi_remove_handle(m, h);
        return failure(curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          // Copied out at once, since the message does not survive the handle's removal.
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0 || ctx.Done()) {
        break;
      }
      // Returns on socket activity, a wakeup or one of curl's own timers, and after 1000 ms at the
      // latest, when the context is checked again.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // Checked first, so a response that completed just as the context ended still counts as success.
  if (finished && code == CURLE_OK) {
    transfer.DeliverHead();
    return Ok();
  }
  if (transfer.stoppedByHandler) {
    return Ok();
  }
  // Comes before curl's own code, because an abort from OnProgress would otherwise read as a
  // callback failure.
  if (auto err = ctx.Err()) {
    return Error::WithCause(fmt::format("{} {}: {}", request.method, url, err->Message()), *err);
  }
  // Curl's timer can fire slightly before the context reports its end, so a timeout set by the
  // deadline is given the same cause. One set by requestTimeout falls through to the plain
  // failure.
  if (code == CURLE_OPERATION_TIMEDOUT && boundIsDeadline) {
    const Error& expired = stdx::context::DeadlineExceeded();
    return Error::WithCause(fmt::format("{} {}: {}", request.method, url, expired.Message()), expired);
  }
  if (!finished) {
    return failure("the transfer ended without a result");
  }
  // The error buffer often has more detail than the code's fixed text, which serves when the
  // buffer is empty.
  std::string reason = errorText[0] != '\0' ? std::string(errorText.data()) : std::string(curl_easy_strerror(code));
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) {
    reason.pop_back();
  }
  // A socket call that failed (a refused or reset connection) stays findable by its code.
  long osErrno = 0;
  if (curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
    const std::string_view op = code == CURLE_COULDNT_CONNECT ? "connect" : "";
    return Error::WithCause(fmt::format("{} {}: {}", request.method, url, reason),
                            Error::Make<stdx::errors::ErrnoError>(std::string(op), static_cast<int>(osErrno)));
  }
  return failure(reason);
}

}  // namespace nerova::platform::k8s::client
