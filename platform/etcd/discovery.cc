#include "platform/etcd/discovery.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace nerova::platform::etcd {
namespace {

constexpr int kPollSliceMs = 50;  // how often a look-up notices that its context ended

void InitCaresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SrvRecord> records;
  std::string parseError;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS) {
    return;
  }
  ares_srv_reply* replies = nullptr;
  const int rc = ares_parse_srv_reply(answer, length, &replies);
  if (rc == ARES_ENODATA) {
    return;
  }
  if (rc != ARES_SUCCESS) {
    lookup->parseError = ares_strerror(rc);
    return;
  }
  for (const ares_srv_reply* r = replies; r != nullptr; r = r->next) {
    lookup->records.push_back(
        SrvRecord{.target = r->host, .port = r->port, .priority = r->priority, .weight = r->weight});
  }
  ares_free_data(replies);
}

class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(CaresOptions options) : options_(std::move(options)) {}

  // Resolver
  Result<std::vector<SrvRecord>> LookupSrv(const Context& ctx, std::string_view name) override {
    NEROVA_TRY(ares_channel channel, NewChannel(options_));
    Lookup lookup;
    const std::string query(name);
    ares_query(channel, query.c_str(), ns_c_in, ns_t_srv, OnAnswer, &lookup);
    while (!lookup.done) {
      if (ctx.Done()) {
        ares_cancel(channel);  // runs OnAnswer with ARES_ECANCELLED
        break;
      }
      Step(channel);
    }
    ares_destroy(channel);
    if (ctx.Done() && lookup.status == ARES_ECANCELLED) {
      return Error::Wrap(*ctx.Err(), fmt::format("DNS SRV look-up of {}", query));
    }
    if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA) {
      return std::vector<SrvRecord>{};
    }
    if (lookup.status != ARES_SUCCESS) {
      return Error::New(fmt::format("DNS SRV look-up of {}: {}", query, ares_strerror(lookup.status)));
    }
    if (!lookup.parseError.empty()) {
      return Error::New(fmt::format("DNS SRV look-up of {}: bad answer: {}", query, lookup.parseError));
    }
    return std::move(lookup.records);
  }

  static Result<ares_channel> NewChannel(const CaresOptions& options) {
    ares_options opts{};
    opts.timeout = static_cast<int>(options.timeout.count());
    opts.tries = options.tries;
    ares_channel channel = nullptr;
    int rc = ares_init_options(&channel, &opts, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    if (rc != ARES_SUCCESS) {
      return Error::New(fmt::format("DNS resolver: {}", ares_strerror(rc)));
    }
    if (!options.servers.empty()) {
      std::string csv;
      for (const std::string& server : options.servers) {
        csv += (csv.empty() ? "" : ",") + server;
      }
      rc = ares_set_servers_ports_csv(channel, csv.c_str());
      if (rc != ARES_SUCCESS) {
        ares_destroy(channel);
        return Error::New(fmt::format("DNS resolver: bad nameserver list {:?}: {}", csv, ares_strerror(rc)));
      }
    }
    return channel;
  }

 private:
  // Waits up to one poll slice for the channel's sockets and lets c-ares handle what came
  // (or its timeouts).
  static void Step(ares_channel channel) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) {
        events |= POLLIN;
      }
      if (ARES_GETSOCK_WRITABLE(bits, i)) {
        events |= POLLOUT;
      }
      if (events != 0) {
        fds.push_back(pollfd{.fd = sockets[i], .events = events, .revents = 0});
      }
    }
    timeval maxWait{0, kPollSliceMs * 1000};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &maxWait, &wait);
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    const int ready = poll(fds.data(), fds.size(), std::max(waitMs, 1));
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      return;
    }
    for (const pollfd& p : fds) {
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }

  CaresOptions options_;
};

std::string TrimDot(std::string_view target) {
  if (target.ends_with('.')) {
    target.remove_suffix(1);
  }
  return std::string(target);
}

}  // namespace

Result<ResolverPtr> NewCaresResolver(const CaresOptions& options) {
  InitCaresOnce();
  // Build one channel now so a bad server list fails here rather than at the first look-up.
  NEROVA_TRY(ares_channel channel, CaresResolver::NewChannel(options));
  ares_destroy(channel);
  return ResolverPtr(std::make_unique<CaresResolver>(options));
}

Result<std::vector<std::string>> DiscoverEndpoints(const Context& ctx, Resolver& resolver, std::string_view service,
                                                   std::string_view domain, std::string_view serviceNameSuffix) {
  const std::string suffix = serviceNameSuffix.empty() ? "" : "-" + std::string(serviceNameSuffix);
  struct Set {
    std::string scheme;
    std::string name;
  };
  const Set sets[] = {
      {"https", fmt::format("_{}-ssl{}._tcp.{}", service, suffix, domain)},
      {"http", fmt::format("_{}{}._tcp.{}", service, suffix, domain)},
  };
  // The first set with records wins: a client speaks one scheme to every endpoint, so
  // https ones, when there are any, are not mixed with http ones.
  std::vector<std::string> urls;
  std::vector<Error> failures;
  for (const Set& set : sets) {
    if (!urls.empty()) {
      break;
    }
    auto records = resolver.LookupSrv(ctx, set.name);
    if (!records) {
      failures.push_back(std::move(records).error());
      continue;
    }
    std::stable_sort(records->begin(), records->end(), [](const SrvRecord& a, const SrvRecord& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    for (const SrvRecord& r : *records) {
      urls.push_back(fmt::format("{}://{}:{}", set.scheme, TrimDot(r.target), r.port));
    }
  }
  if (urls.empty() && !failures.empty()) {
    return failures.size() == 1 ? failures.front() : Error::Join(std::move(failures));
  }
  return urls;
}

}  // namespace nerova::platform::etcd
