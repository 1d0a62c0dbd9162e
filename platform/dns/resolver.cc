/*
 * Answers DNS look-ups by running c-ares, which works through callbacks, as blocking calls. Run
 * opens a channel, sends one query and calls Step until OnAnswer has marked the query done; the
 * parser chosen for the record type fills the Lookup from inside that callback. Run then sorts the
 * outcome into records, an empty answer or an error. Look-ups share only the resolver's options,
 * which they just read, so each has its channel and query to itself.
 */
#include "platform/dns/resolver.h"

#include "lib/std/inet/inet.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace nerova::platform::dns {
namespace {

constexpr int kPollSliceMs = 50;  // how often a look-up notices that its context ended

// c-ares wants its library set up before a channel is made, so NewCaresResolver calls this first;
// call_once makes later and concurrent calls harmless.
void InitCaresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One query's answer, filled by the callback of its record type.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SrvRecord> records;
  std::vector<std::string> addresses;
  // Kept apart from status: a query can succeed and still carry an answer that does not parse.
  std::string parseError;
};

void ParseSrv(Lookup& lookup, unsigned char* answer, int length) {
  ares_srv_reply* replies = nullptr;
  const int rc = ares_parse_srv_reply(answer, length, &replies);
  // An answer without SRV records is no failure; the list just stays empty.
  if (rc == ARES_ENODATA) {
    return;
  }
  if (rc != ARES_SUCCESS) {
    lookup.parseError = ares_strerror(rc);
    return;
  }
  for (const ares_srv_reply* r = replies; r != nullptr; r = r->next) {
    lookup.records.push_back(SrvRecord{.target = r->host, .port = r->port, .priority = r->priority, .weight = r->weight});
  }
  // Frees the whole linked list. The targets were copied into strings above, so nothing points
  // into it any more.
  ares_free_data(replies);
}

// The addresses of an A or AAAA answer (Record: ares_addrttl or ares_addr6ttl).
template <class Record, size_t kBytes, class Parse, class Address>
void ParseAddresses(Lookup& lookup, unsigned char* answer, int length, Parse parse, Address address) {
  Record records[64];
  // Goes in as the room in records and comes back as the number filled, so one answer yields at
  // most 64 addresses.
  int count = 64;
  const int rc = parse(answer, length, nullptr, records, &count);
  if (rc == ARES_ENODATA) {
    return;
  }
  if (rc != ARES_SUCCESS) {
    lookup.parseError = ares_strerror(rc);
    return;
  }
  for (int i = 0; i < count; ++i) {
    // address must return a reference into the record, not a copy, because the bytes are read
    // through this pointer on the next line. The span's length, 4 or 16, is what tells IPv4 from
    // IPv6.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&address(records[i]));
    lookup.addresses.push_back(stdx::inet::AddressText(std::span<const uint8_t>(bytes, kBytes)));
  }
}

void ParseA(Lookup& lookup, unsigned char* answer, int length) {
  ParseAddresses<ares_addrttl, 4>(lookup, answer, length, ares_parse_a_reply,
                                  [](const ares_addrttl& r) -> const auto& { return r.ipaddr; });
}

void ParseAAAA(Lookup& lookup, unsigned char* answer, int length) {
  ParseAddresses<ares_addr6ttl, 16>(lookup, answer, length, ares_parse_aaaa_reply,
                                    [](const ares_addr6ttl& r) -> const auto& { return r.ip6addr; });
}

// Lives on Run's stack and reaches OnAnswer as a bare pointer, so it must outlast the query on the
// channel.
struct Query {
  Lookup lookup;
  void (*parse)(Lookup&, unsigned char*, int);
};

// c-ares calls this for failures and cancellation as well as answers, which is why done is set
// whatever the status. The answer buffer belongs to c-ares and is gone after the callback, so the
// parsers copy what they need.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* query = static_cast<Query*>(arg);
  query->lookup.done = true;
  query->lookup.status = status;
  if (status == ARES_SUCCESS) {
    query->parse(query->lookup, answer, length);
  }
}

class CaresResolver final : public Resolver {
 public:
  explicit CaresResolver(CaresOptions options) : options_(std::move(options)) {}

  // Resolver
  Result<std::vector<SrvRecord>> LookupSrv(const Context& ctx, std::string_view name) override {
    NEROVA_TRY(Lookup lookup, Run(ctx, "SRV", name, ns_t_srv, ParseSrv));
    return std::move(lookup.records);
  }

  // The queries run one after the other, so the waits add up. A name with no A record still gets
  // its AAAA query, but a failure of either query fails the whole look-up.
  Result<std::vector<std::string>> LookupIP(const Context& ctx, std::string_view name) override {
    NEROVA_TRY(Lookup v4, Run(ctx, "A", name, ns_t_a, ParseA));
    NEROVA_TRY(Lookup v6, Run(ctx, "AAAA", name, ns_t_aaaa, ParseAAAA));
    std::vector<std::string> addresses = std::move(v4.addresses);
    addresses.insert(addresses.end(), v6.addresses.begin(), v6.addresses.end());
    return addresses;
  }

  // The caller owns the channel and must call ares_destroy on it.
  static Result<ares_channel> NewChannel(const CaresOptions& options) {
    ares_options opts{};
    opts.timeout = static_cast<int>(options.timeout.count());
    opts.tries = options.tries;
    ares_channel channel = nullptr;
    // c-ares reads only the option fields named in this mask; TIMEOUTMS also makes the timeout
    // count in milliseconds.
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
  // One query of type on a channel of its own; a name that does not exist or has no record of
  // the type gives an empty answer.
  Result<Lookup> Run(const Context& ctx, std::string_view kind, std::string_view name, int type,
                     void (*parse)(Lookup&, unsigned char*, int)) {
    NEROVA_TRY(ares_channel channel, NewChannel(options_));
    Query query{.lookup = {}, .parse = parse};
    // A string_view need not end in a zero byte, which ares_query's C string must.
    const std::string text(name);
    // OnAnswer may run before this returns, for instance on a name that cannot be encoded; the
    // loop is then skipped.
    ares_query(channel, text.c_str(), ns_c_in, type, OnAnswer, &query);
    while (!query.lookup.done) {
      if (ctx.Done()) {
        ares_cancel(channel);  // runs OnAnswer with ARES_ECANCELLED
        break;
      }
      Step(channel);
    }
    ares_destroy(channel);
    Lookup& lookup = query.lookup;
    // Both tests are needed: an answer that arrived just before the context ended is still
    // returned.
    if (ctx.Done() && lookup.status == ARES_ECANCELLED) {
      return Error::Wrap(*ctx.Err(), fmt::format("DNS {} look-up of {}", kind, text));
    }
    if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA) {
      return Lookup{};
    }
    if (lookup.status != ARES_SUCCESS) {
      return Error::New(fmt::format("DNS {} look-up of {}: {}", kind, text, ares_strerror(lookup.status)));
    }
    if (!lookup.parseError.empty()) {
      return Error::New(fmt::format("DNS {} look-up of {}: bad answer: {}", kind, text, lookup.parseError));
    }
    return std::move(lookup);
  }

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
    // The time to wait is the shorter of the slice and c-ares' next retry deadline, so neither a
    // retry nor an ended context is noticed late.
    timeval maxWait{0, kPollSliceMs * 1000};
    timeval wait{};
    const timeval* next = ares_timeout(channel, &maxWait, &wait);
    const int waitMs = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000);
    // A remainder below a millisecond, say 400 microseconds, rounds down to 0, and poll would
    // return at once and spin; hence at least 1.
    const int ready = poll(fds.data(), fds.size(), std::max(waitMs, 1));
    if (ready <= 0) {
      // With no socket ready, this call only handles timeouts: it resends the query or ends it
      // with a timeout status, which lets Run's loop finish.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      return;
    }
    for (const pollfd& p : fds) {
      // Errors and hang-ups count as readable so that c-ares reads the socket and meets the
      // failure itself; ignored, they would wake poll again and again.
      const bool readable = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (p.revents & POLLOUT) != 0;
      if (readable || writable) {
        ares_process_fd(channel, readable ? p.fd : ARES_SOCKET_BAD, writable ? p.fd : ARES_SOCKET_BAD);
      }
    }
  }

  CaresOptions options_;
};

}  // namespace

Result<ResolverPtr> NewCaresResolver(const CaresOptions& options) {
  InitCaresOnce();
  // Build one channel now so a bad server list fails here rather than at the first look-up.
  NEROVA_TRY(ares_channel channel, CaresResolver::NewChannel(options));
  ares_destroy(channel);
  return ResolverPtr(std::make_unique<CaresResolver>(options));
}

}  // namespace nerova::platform::dns
