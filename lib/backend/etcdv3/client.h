#pragma once
// lib/backend/etcdv3/client.h: the etcd v3 datastore backend.
//
//   EtcdV3Client                 api::Client over one etcd v3 cluster, with IsClean besides
//   NewEtcdV3Client              the backend from the etcd settings of the datastore configuration
//   TlsInlineCertKey             client certificate, key and CA given inline as PEM texts
//   ClientConfigInlineCertKey    the TLS material of a TlsInlineCertKey, checked
//   MissingEntryError            the one error of an entry that is not there
//
//   NEROVA_TRY(auto backend, NewEtcdV3Client({.etcdEndpoints = "https://10.0.0.1:2379",
//                                             .etcdCACertFile = "/etc/nerova/ca.pem"}));
//   model::KVPair kv{.key = model::IPAMHandleKey{.handleID = "h1"}, .value = model::Value::Make(handle)};
//   NEROVA_TRY(model::KVPair stored, backend->Create(ctx, kv));   // stored.revision = "42"
//
// Stored layout. Each pair is one entry: its key is the pair key's default path (every path
// begins with "/nerova/"), its value the bytes of model::SerializeValue, JSON for records.
// Revisions are the decimal texts of etcd revisions: a pair read from an entry carries the
// entry's modification revision, a list and a pair returned by a write the cluster revision
// of the answer. A pair with a time to live is written attached to a new lease of that many
// whole seconds, which the backend never renews. Two values take another form in storage:
//   - the four v3 policy kinds carry the annotation "nerova.dev/metadata" holding
//     {"name":"<metadata name>"}, which reading takes back out;
//   - a v3 BlockAffinity is stored as the internal BlockAffinity, its deletion mark as the
//     text "true" or "false", and read back as the v3 kind.
// Writes prepare the caller's pair in place: kv gets a changed copy of its value (the
// annotation set, the internal affinity form), which it keeps when the write then fails; a
// successful write sets kv's value and revision to what was stored and returns a copy.
//
// Conditional writes run as one transaction that reads the entry back when its condition
// fails, and the pair found is returned beside the error (api::PairOf):
//   Create              absent: stored      present: ErrorResourceAlreadyExists + the stored pair
//   Update at rev       stored rev = rev (an absent entry has revision 0, so "0" creates):
//                       stored              absent: ErrorResourceDoesNotExist
//                                           other rev: ErrorResourceUpdateConflict + the stored pair
//   Delete at rev       same test; deleted: the pair as it was    absent: ErrorResourceDoesNotExist
//                                           other rev: ErrorResourceUpdateConflict + the stored pair
//   Delete, no rev      deleted: the pair as it was (none when it did not decode); absent:
//                       ErrorResourceDoesNotExist
// Apply writes unconditionally. A stored entry that does not decode is left out of a List and
// fails a Get with ErrorParsingDatastoreEntry (an empty value counts as absent).
//
// The built-in profile "projectnerova-default-allow" (allow everything in both directions,
// revision "1") is never stored: Get of its path returns it without reading, and a List of
// every profile or of that one appends it; a Watch leaves it out.
//
// Threads: one EtcdV3Client serves every task of the process at once and holds no lock; it
// must outlive the watches it hands out, each of which runs one task of its own.

#include "lib/apiconfig/config.h"
#include "lib/backend/api/client.h"
#include "lib/backend/model/key.h"
#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "lib/std/secret/secret_string.h"
#include "platform/etcd/client.h"
#include "platform/etcd/discovery.h"
#include "platform/etcd/grpc_client.h"
#include "platform/os/env.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace nerova::backend::etcdv3 {

/// The error of an entry that is not there ("missing etcd KV"): one value for the whole
/// process, so errors::Is finds it. Watch events carry it for a delete whose previous entry
/// the cluster did not report.
const Error& MissingEntryError();

/// The backend over one etcd v3 cluster.
class EtcdV3Client final : public api::Client {
 public:
  /// The backend over an etcd client that is already connected.
  explicit EtcdV3Client(platform::etcd::ClientPtr etcd);
  ~EtcdV3Client() override;
  EtcdV3Client(const EtcdV3Client&) = delete;
  EtcdV3Client& operator=(const EtcdV3Client&) = delete;

  /// True when no entry's key begins with "/nerova/"; an ErrorDatastoreError when the read
  /// fails.
  Result<bool> IsClean();

  // api::Client
  Result<model::KVPair> Apply(const Context& ctx, model::KVPair& kv) override;
  /// Deletes every entry whose key begins with "/nerova/", in one transaction; nothing else.
  Result<void> Clean() override;
  Result<void> Close() override;
  Result<model::KVPair> Create(const Context& ctx, model::KVPair& kv) override;
  Result<model::KVPair> Delete(const Context& ctx, const model::Key& key, std::string_view revision) override;
  Result<model::KVPair> DeleteKVP(const Context& ctx, model::KVPair& kv) override;
  Result<void> EnsureInitialized() override;
  Result<model::KVPair> Get(const Context& ctx, const model::Key& key, std::string_view revision) override;
  /// A label selector of ResourceListOptions keeps the pairs whose metadata labels it matches
  /// (the default-allow profile has none); a selector that is not valid is an error.
  Result<model::KVPairList> List(const Context& ctx, const model::ListInterface& list,
                                 std::string_view revision) override;
  Result<model::KVPair> Update(const Context& ctx, model::KVPair& kv) override;
  /// Without a revision (or with "0") the watch first reports every current entry as
  /// "ADDED" (the default-allow profile left out), then follows the changes after the
  /// listing; with revision N it follows the changes after N. A delete gives "DELETED" with
  /// the pair before it, a put of a new entry "ADDED", any other put "MODIFIED" with the pair
  /// before it when the cluster reported one. An entry whose key the list does not parse gives
  /// nothing; one that does not decode, and a delete without its previous entry
  /// (MissingEntryError()), give one "ERROR" event, and the watch goes on. The first failure of
  /// the list or of the stream (a compacted start revision, a lost server) ends the watch with
  /// one "ERROR" event, after which the queue closes; a Stop or the end of ctx closes it
  /// without one. Bookmarks are never sent. A revision that is not a decimal 64-bit number
  /// fails here with the number parser's error, and the largest revision is refused, since no
  /// change can follow it.
  Result<api::WatchPtr> Watch(const Context& ctx, const model::ListInterface& list,
                              const api::WatchOptions& options) override;

 private:
  // The lease of a pair with a time to live (0 when it has none).
  Result<int64_t> GetTTLOption(const Context& ctx, const model::KVPair& kv);
  // The common write preparation: the lease and the entry texts.
  struct PreparedWrite;
  Result<PreparedWrite> PrepareWrite(const Context& ctx, model::KVPair& kv);
  // One transaction: the put when condition holds, else a read of the entry.
  Result<platform::etcd::TxnResponse> PutIf(const Context& ctx, const PreparedWrite& write,
                                            platform::etcd::Compare condition);

  platform::etcd::ClientPtr etcd_;
};

/// Client certificate, its key and the trusted CA, as PEM texts given inline.
struct TlsInlineCertKey {
  std::string cert{};
  SecretString key{};
  std::string caCert{};
};

/// The connection's TLS material from inline texts: certificate and key must both be given
/// ("Certificate and Key must both be present inline.") and form a key pair; the trusted roots
/// are only the first PEM block of caCert, which must be an X.509 certificate ("Cannot decode
/// PEM block containing certificate" when there is no block), or the system's roots when
/// caCert is empty. Errors never quote the texts.
Result<platform::etcd::TlsOptions> ClientConfigInlineCertKey(const TlsInlineCertKey& inline_);

/// What NewEtcdV3Client uses from its surroundings; every member has the production default.
struct EtcdV3Options {
  /// Answers the SRV look-ups of etcdDiscoverySrv; null: c-ares with the system's nameservers.
  platform::etcd::Resolver* resolver = nullptr;
  /// Where TLS_MIN_VERSION and TLS_CIPHER_SUITES are read; null: the process's environment.
  const platform::os::Env* env = nullptr;
  /// Makes the connection; empty: platform::etcd::Connect.
  std::function<Result<platform::etcd::ClientPtr>(const platform::etcd::ConnectOptions&)> connect{};
};

/// The backend for config, connected. Checks, in this order:
///   - etcdEndpoints and etcdDiscoverySrv both set: "multiple discovery or bootstrap options
///     specified, use either "etcdEndpoints" or "etcdDiscoverySrv"" (no look-up is made);
///   - the endpoints: etcdEndpoints split at every "," (nothing trimmed, empty pieces kept:
///     the connection skips them), else the https (or else http) URLs that the SRV records of
///     "_etcd-client-ssl._tcp.<domain>" / "_etcd-client._tcp.<domain>" name; a failed look-up
///     gives "failed to discover etcd endpoints through SRV discovery: <error>";
///   - no endpoint: "no etcd endpoints specified";
///   - TLS from inline texts (etcdCert, etcdKey, etcdCACert) or from files (etcdCertFile,
///     etcdKeyFile, etcdCACertFile), never both ("Cannot mix inline certificate-key and
///     certificate / key files"); a failure of either gives "could not initialize etcdv3
///     client: <reason>";
///   - the process-wide TLS settings (NewTLSConfig): a bad cipher list fails with "failed to
///     create TLS Config: <error>"; the minimum version goes to the connection (its cipher
///     list cannot: the gRPC transport keeps its own);
///   - the connection (dial timeout 10 s, keep-alive 30 s / 10 s), with the user name and
///     password only when both are set; its error is returned unchanged.
/// The connection warns when credentials go to plain http endpoints. No error or log line
/// holds the password or a key.
Result<std::unique_ptr<EtcdV3Client>> NewEtcdV3Client(const apiconfig::EtcdConfig& config,
                                                      const EtcdV3Options& options = {});

}  // namespace nerova::backend::etcdv3
