/*
 * Maps the datastore client calls onto etcd ranges, puts, leases and transactions. Writes share
 * one path: PrepareWrite turns the caller's pair into entry texts and a lease, PutIf runs the
 * guarded transaction of Create and Update, and ReturnWritten parses the written text back into
 * the pair. Get and List read through Read and add the built-in profile, which is not stored. When
 * a guard fails, the transaction's own fallback read tells a missing entry from one at another
 * revision. The factory function at the end checks the settings in a fixed order before it
 * connects.
 */
#include "lib/backend/etcdv3/client.h"

#include "crypto/pkg/tls/tls.h"
#include "lib/backend/api/pair_error.h"
#include "lib/backend/etcdv3/mapping_internal.h"
#include "lib/backend/etcdv3/tls_internal.h"
#include "lib/backend/etcdv3/watcher_internal.h"
#include "lib/backend/model/resource.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/gofmt/strconv.h"
#include "platform/log/log.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>

#include <limits>
#include <utility>
#include <vector>

namespace nerova::backend::etcdv3 {
namespace {

namespace etcd = platform::etcd;
namespace log = platform::log;
using internal::EntryText;
using internal::KeyField;

// Where every entry the system writes lies.
constexpr std::string_view kNerovaPrefix = "/nerova/";

// A datastore failure with no identifier.
Error DatastoreError(Error cause) { return Error::Make<errors::ErrorDatastoreError>(std::move(cause), errors::AnyValue()); }

// The entries the first read of a failed transaction found; none for any other answer.
const std::vector<etcd::KeyValue>& ReadBack(const etcd::TxnResponse& txn) {
  // The function returns a reference, so the empty answer needs an object that outlives the call.
  // Otherwise the reference points into txn, which must stay alive while it is used.
  static const std::vector<etcd::KeyValue> none;
  // The conditional transactions here have a single range in their failure branch, so the first
  // response is the one to look at; get_if gives null for a response of another kind.
  const auto* range = txn.responses.empty() ? nullptr : std::get_if<etcd::RangeResponse>(&txn.responses.front());
  return range != nullptr ? range->kvs : none;
}

// The entry a failed transaction read back, as a pair; nothing when there was none or it did
// not convert.
std::optional<model::KVPair> CurrentPair(const model::Key& key, const etcd::TxnResponse& txn) {
  const std::vector<etcd::KeyValue>& entries = ReadBack(txn);
  if (entries.empty()) {
    return std::nullopt;
  }
  // The conversion error is dropped, so the caller's own error, such as already exists or update
  // conflict, is still the one that comes back.
  auto pair = internal::EtcdToKVPair(key, &entries.front());
  if (!pair) {
    return std::nullopt;
  }
  return std::move(*pair);
}

// err, with pair beside it when there is one.
Error Beside(Error err, std::optional<model::KVPair> pair) {
  if (!pair) {
    return err;
  }
  return api::WithPair(std::move(err), std::move(*pair));
}

// A written value read back with its key's parser, into kv with the answer's revision.
// partialFailureLog: the error line of a value that does not read back (none for Create).
Result<model::KVPair> ReturnWritten(model::KVPair& kv, const std::string& value, int64_t revision,
                                    bool partialFailureLog) {
  // This parses the text just sent and makes no second read, so a later change by another writer
  // cannot slip in. The entry is already stored at this point, which is why a failure is a partial
  // failure and not a datastore error.
  auto decoded = kv.key.ParseValue(value);
  if (!decoded) {
    if (partialFailureLog) {
      log::Errorf("Unexpected error parsing stored datastore entry: %v", value);
    }
    return Error::Make<errors::ErrorPartialFailure>(stdx::gofmt::Errorf(
        "Unexpected error parsing stored datastore entry '%v': %+v", value, decoded.error()));
  }
  kv.value = std::move(*decoded);
  kv.revision = std::to_string(revision);
  // Has to follow the assignments, since it works on the freshly parsed value, and has to precede
  // the return, which copies kv.
  NEROVA_CHECK(internal::PrepForReturn(kv));
  return kv;
}

// One read of request at revision (the current state when empty); a failure is logged and
// given as a datastore error.
Result<etcd::RangeResponse> Read(etcd::Client& etcd, const Context& ctx, const log::Entry& logCxt,
                                 etcd::RangeRequest request, std::string_view revision) {
  // A revision text that does not parse fails before etcd is called, with the parser's error and
  // not a datastore error.
  if (!revision.empty()) {
    NEROVA_TRY(request.revision, internal::ParseRevision(revision));
  }
  logCxt.Debug("Calling Get on etcdv3 client");
  auto read = etcd.Range(ctx, request);
  if (!read) {
    logCxt.WithError(read.error()).Debug("Error returned from etcdv3 client");
    return DatastoreError(std::move(read).error());
  }
  return std::move(*read);
}

// The log context of a write.
log::Entry WriteContext(std::string_view keyField, const model::KVPair& kv) {
  return log::WithFields({{std::string(keyField), KeyField{kv.key}}, {"ttl", kv.ttl}, {"rev", kv.revision}});
}

}  // namespace

// What a write sends: the entry's key and value texts and the lease to attach, where 0 means no
// lease.
struct EtcdV3Client::PreparedWrite {
  EntryText entry;
  int64_t lease = 0;
};

EtcdV3Client::EtcdV3Client(etcd::ClientPtr etcd) : etcd_(std::move(etcd)) {}

EtcdV3Client::~EtcdV3Client() = default;

// A ttl of zero costs no call. Any other value grants a new lease on each write, so writing a pair
// again with a ttl of 90s starts a fresh 90 seconds.
Result<int64_t> EtcdV3Client::GetTTLOption(const Context& ctx, const model::KVPair& kv) {
  if (kv.ttl == std::chrono::nanoseconds::zero()) {
    return int64_t{0};
  }
  auto lease = etcd_->LeaseGrant(ctx, internal::TTLSeconds(kv.ttl));
  if (!lease) {
    log::WithError(lease.error()).Error("Failed to grant a lease");
    return DatastoreError(std::move(lease).error());
  }
  return lease->id;
}

// The order counts: the first two steps change kv, and GetKeyValueStrings serializes what they
// leave. The lease comes last, so a pair that cannot be converted fails before anything is created
// in the cluster.
Result<EtcdV3Client::PreparedWrite> EtcdV3Client::PrepareWrite(const Context& ctx, model::KVPair& kv) {
  NEROVA_CHECK(internal::DefaultPolicyName(kv));
  NEROVA_CHECK(internal::PrepForWrite(kv));
  NEROVA_TRY(EntryText entry, internal::GetKeyValueStrings(kv));
  NEROVA_TRY(int64_t lease, GetTTLOption(ctx, kv));
  return PreparedWrite{.entry = std::move(entry), .lease = lease};
}

// The test and the put are one atomic step, so no other writer can get in between. The fallback
// range belongs to the same step and shows the entry as it was when the condition failed, which
// spares callers a second read.
Result<etcd::TxnResponse> EtcdV3Client::PutIf(const Context& ctx, const PreparedWrite& write,
                                               etcd::Compare condition) {
  return etcd_->Txn(ctx, etcd::TxnRequest{.compares = {std::move(condition)},
                                          .success = {etcd::PutRequest{.key = write.entry.key,
                                                                       .value = write.entry.value,
                                                                       .lease = write.lease}},
                                          .failure = {etcd::RangeRequest{.key = write.entry.key}}});
}

Result<model::KVPair> EtcdV3Client::Create(const Context& ctx, model::KVPair& kv) {
  log::Entry logCxt = WriteContext("model-etcdKey", kv);
  logCxt.Debug("Processing Create request");
  NEROVA_TRY(PreparedWrite write, PrepareWrite(ctx, kv));
  logCxt = logCxt.WithField("etcdv3-etcdKey", write.entry.key);
  logCxt.Debug("Performing etcdv3 transaction for Create request");
  // A key that does not exist has version 0 in etcd, so the condition holds only for an absent
  // entry. The put raises the version to 1, and a second Create of the same key then fails.
  auto txn = PutIf(ctx, write, etcd::Compare::VersionEquals(write.entry.key, 0));
  if (!txn) {
    logCxt.WithError(txn.error()).Warn("Create failed");
    return DatastoreError(std::move(txn).error());
  }
  if (txn->succeeded) {
    return ReturnWritten(kv, write.entry.value, txn->revision, false);
  }
  // Absence was the only condition, so a transaction that did not succeed means the entry exists.
  logCxt.Debug("Create transaction failed due to resource already existing");
  return Beside(Error::Make<errors::ErrorResourceAlreadyExists>(std::nullopt, kv.key), CurrentPair(kv.key, *txn));
}

Result<model::KVPair> EtcdV3Client::Update(const Context& ctx, model::KVPair& kv) {
  log::Entry logCxt = WriteContext("model-etcdKey", kv);
  logCxt.Debug("Processing Update request");
  NEROVA_TRY(PreparedWrite write, PrepareWrite(ctx, kv));
  logCxt = logCxt.WithField("etcdv3-etcdKey", write.entry.key);
  // A revision is required; a lease granted above stays until it runs out.
  NEROVA_TRY(int64_t revision, internal::ParseRevision(kv.revision));
  logCxt.Debug("Performing etcdv3 transaction for Update request");
  // With kv.revision "42" the put happens only while the entry's last change is revision 42; a
  // write by anyone else since then gives it a higher one, and the compare fails.
  auto txn = PutIf(ctx, write, etcd::Compare::ModRevisionEquals(write.entry.key, revision));
  if (!txn) {
    logCxt.WithError(txn.error()).Warn("Update failed");
    return DatastoreError(std::move(txn).error());
  }
  if (txn->succeeded) {
    return ReturnWritten(kv, write.entry.value, txn->revision, true);
  }
  // The failed compare alone does not say why. An empty read-back means there is no entry;
  // otherwise the entry exists at another revision.
  if (ReadBack(*txn).empty()) {
    logCxt.Debug("Update transaction failed due to resource not existing");
    return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, kv.key);
  }
  logCxt.Debug("Update transaction failed due to resource update conflict");
  return Beside(Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, kv.key), CurrentPair(kv.key, *txn));
}

// A plain put without a compare creates or replaces the entry, and of several concurrent calls the
// last one to reach the cluster stays. Unlike Create and Update, it has no read-back and no
// conflict error.
Result<model::KVPair> EtcdV3Client::Apply(const Context& ctx, model::KVPair& kv) {
  const log::Entry logCxt = WriteContext("etcdKey", kv);
  logCxt.Debug("Processing Apply request");
  NEROVA_TRY(PreparedWrite write, PrepareWrite(ctx, kv));
  logCxt.Debug("Performing etcdv3 Put for Apply request");
  auto put =
      etcd_->Put(ctx, etcd::PutRequest{.key = write.entry.key, .value = write.entry.value, .lease = write.lease});
  if (!put) {
    logCxt.WithError(put.error()).Warn("Apply failed");
    return DatastoreError(std::move(put).error());
  }
  return ReturnWritten(kv, write.entry.value, put->revision, true);
}

Result<model::KVPair> EtcdV3Client::Delete(const Context& ctx, const model::Key& key, std::string_view revision) {
  log::Entry logCxt = log::WithFields({{"model-etcdKey", KeyField{key}}, {"rev", revision}});
  logCxt.Debug("Processing Delete request");
  NEROVA_TRY(std::string path, key.DefaultDeletePath());
  logCxt = logCxt.WithField("etcdv3-etcdKey", path);
  // An etcd transaction without compares counts as satisfied, so an empty revision deletes
  // whatever is stored, while "42" deletes only an entry last changed at revision 42.
  std::vector<etcd::Compare> compares;
  if (!revision.empty()) {
    NEROVA_TRY(int64_t rev, internal::ParseRevision(revision));
    compares.push_back(etcd::Compare::ModRevisionEquals(path, rev));
  }
  logCxt.Debug("Performing etcdv3 transaction for Delete request");
  // prevKv makes etcd send back the entry it removed, which is the only source of the pair
  // returned below.
  auto txn = etcd_->Txn(ctx, etcd::TxnRequest{.compares = std::move(compares),
                                              .success = {etcd::DeleteRequest{.key = path, .prevKv = true}},
                                              .failure = {etcd::RangeRequest{.key = path}}});
  if (!txn) {
    logCxt.WithError(txn.error()).Warn("Delete failed");
    return Error::Make<errors::ErrorDatastoreError>(std::move(txn).error(), key);
  }
  if (txn->succeeded) {
    const auto* deleted =
        txn->responses.empty() ? nullptr : std::get_if<etcd::DeleteResponse>(&txn->responses.front());
    // Deleting a missing key still succeeds in etcd, with a count of 0, so absence has to be read
    // from the response and not from succeeded.
    if (deleted == nullptr || deleted->deleted == 0 || deleted->prevKvs.empty()) {
      logCxt.Debug("Delete transaction failed due to resource not existing");
      return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, key);
    }
    auto pair = internal::EtcdToKVPair(key, &deleted->prevKvs.front());
    if (!pair) {
      // The entry is gone; what it held cannot be given back.
      return model::KVPair{};
    }
    return std::move(*pair);
  }
  logCxt.Debug("Delete transaction failed due to resource update conflict");
  // Reached only when a revision was given, since a transaction without compares cannot fail.
  // Revision "42" on an absent entry also ends here, and the empty read-back turns it into
  // does-not-exist instead of a conflict.
  const std::vector<etcd::KeyValue>& current = ReadBack(*txn);
  if (current.empty()) {
    logCxt.Debug("Delete transaction failed due to resource not existing");
    return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, key);
  }
  // Here, unlike in Create and Update, an entry that does not convert gives its conversion error
  // in place of the conflict error.
  NEROVA_TRY(model::KVPair pair, internal::EtcdToKVPair(key, &current.front()));
  return api::WithPair(Error::Make<errors::ErrorResourceUpdateConflict>(std::nullopt, key), std::move(pair));
}

Result<model::KVPair> EtcdV3Client::DeleteKVP(const Context& ctx, model::KVPair& kv) {
  return Delete(ctx, kv.key, kv.revision);
}

Result<void> EtcdV3Client::EnsureInitialized() { return Ok(); }

Result<model::KVPair> EtcdV3Client::Get(const Context& ctx, const model::Key& key, std::string_view revision) {
  log::Entry logCxt = log::WithFields({{"model-etcdKey", KeyField{key}}, {"rev", revision}});
  logCxt.Debug("Processing Get request");
  auto path = key.DefaultPath();
  if (!path) {
    logCxt.WithError(path.error()).Error("Unable to convert model.Key to an etcdv3 etcdKey");
    return std::move(path).error();
  }
  logCxt = logCxt.WithField("etcdv3-etcdKey", *path);
  // Tested before Read, so the built-in profile comes back whatever revision was asked for, even
  // one that would not parse, and without a reachable cluster.
  if (*path == internal::DefaultAllowProfilePath()) {
    logCxt.Debug("Returning default-allow profile for get");
    return internal::DefaultAllowProfile();
  }
  NEROVA_TRY(etcd::RangeResponse read, Read(*etcd_, ctx, logCxt, {.key = std::move(*path)}, revision));
  if (!read.kvs.empty()) {
    return internal::EtcdToKVPair(key, &read.kvs.front());
  }
  logCxt.Debug("No results returned from etcdv3 client");
  return Error::Make<errors::ErrorResourceDoesNotExist>(std::nullopt, key);
}

Result<model::KVPairList> EtcdV3Client::List(const Context& ctx, const model::ListInterface& list,
                                             std::string_view revision) {
  log::Entry logCxt = log::WithFields({{"list-interface", log::Stringer{list.String()}}, {"rev", revision}});
  logCxt.Debug("Processing List request");
  const internal::ListRange range = internal::CalculateListKeyAndOptions(logCxt, list);
  logCxt = logCxt.WithField("etcdv3-etcdKey", range.key);
  NEROVA_TRY(etcd::RangeResponse read, Read(*etcd_, ctx, logCxt, {.key = range.key, .prefix = range.prefix}, revision));
  logCxt.WithField("numResults", read.kvs.size()).Debug("Processing response from etcdv3");

  // This is the revision of the answer, not of an entry, so it is set even when nothing was found.
  // After a list of the current state, a Watch from it picks up where the list ends.
  model::KVPairList result{.revision = std::to_string(read.revision)};
  // The extra place is for the built-in profile that may be appended after the loop.
  result.kvPairs.reserve(read.kvs.size() + 1);
  for (const etcd::KeyValue& entry : read.kvs) {
    std::optional<model::KVPair> pair = internal::ConvertListResponse(entry, list);
    if (!pair) {
      continue;
    }
    // An entry that does not convert is skipped above, but a failure here ends the whole List with
    // its error.
    NEROVA_CHECK(internal::PrepForReturn(*pair));
    result.kvPairs.push_back(std::make_shared<model::KVPair>(std::move(*pair)));
  }
  if (internal::CoversDefaultAllowProfile(range.key)) {
    result.kvPairs.push_back(std::make_shared<model::KVPair>(internal::DefaultAllowProfile()));
  }

  // Labels lie inside the stored values, where etcd cannot filter on them, so the range is fetched
  // and decoded in full first. The filter follows the append above, so the built-in profile is
  // tested like any other pair.
  const auto* resources = list.Get<model::ResourceListOptions>();
  if (resources == nullptr || !resources->GetLabelSelector()) {
    return result;
  }
  auto selector = resources->GetLabelSelector()->AsSelector();
  if (!selector) {
    return Error::Wrap(std::move(selector).error(), "label selector of " + list.String());
  }
  // A value without metadata is dropped whatever the selector says, even one that matches
  // everything.
  std::erase_if(result.kvPairs, [&](const std::shared_ptr<model::KVPair>& kv) {
    const platform::k8s::meta::ObjectMeta* meta = kv->value.Metadata();
    return meta == nullptr || !selector->Matches(meta->labels);
  });
  return result;
}

Result<api::WatchPtr> EtcdV3Client::Watch(const Context& ctx, const model::ListInterface& list,
                                          const api::WatchOptions& options) {
  int64_t revision = 0;
  if (!options.revision.empty()) {
    NEROVA_TRY(revision, stdx::gofmt::ParseInt(options.revision, 10, 64));
  }
  // The first change after revision N is N + 1, so 42 leads to 43; for the largest int64,
  // 9223372036854775807, that sum does not fit.
  if (revision == std::numeric_limits<int64_t>::max()) {
    return Error::New(fmt::format("cannot watch for changes after revision {}: no later revision exists", revision));
  }
  return internal::StartWatcher(ctx, *this, *etcd_, list, revision);
}

Result<void> EtcdV3Client::Clean() {
  log::Debug("Cleaning etcdv3 datastore of all Nerova data");
  // With no compares the success branch is taken, and the one prefix delete removes the whole tree
  // in a single step. The background context means a caller can neither cancel it nor give it a
  // deadline.
  auto txn = etcd_->Txn(Context::Background(),
                        etcd::TxnRequest{.success = {etcd::DeleteRequest{.key = std::string(kNerovaPrefix),
                                                                          .prefix = true}}});
  if (!txn) {
    return DatastoreError(std::move(txn).error());
  }
  return Ok();
}

Result<bool> EtcdV3Client::IsClean() {
  log::Debug("Calling Get on etcdv3 client");
  // One entry already settles the answer, so the limit of 1 keeps a full datastore from being
  // fetched.
  auto read =
      etcd_->Range(Context::Background(), etcd::RangeRequest{.key = std::string(kNerovaPrefix), .prefix = true, .limit = 1});
  if (!read) {
    log::WithError(read.error()).Debug("Error returned from etcdv3 client");
    return DatastoreError(std::move(read).error());
  }
  return read->kvs.empty();
}

Result<void> EtcdV3Client::Close() {
  log::Debug("Calling Close on etcdv3 client");
  return etcd_->Close();
}

Result<std::unique_ptr<EtcdV3Client>> NewEtcdV3Client(const apiconfig::EtcdConfig& config,
                                                      const EtcdV3Options& options) {
  if (!config.etcdEndpoints.empty() && !config.etcdDiscoverySrv.empty()) {
    log::Warning("Multiple etcd endpoint discovery methods specified in etcdv3 API config");
    return Error::New(
        "multiple discovery or bootstrap options specified, use either \"etcdEndpoints\" or \"etcdDiscoverySrv\"");
  }

  std::vector<std::string> endpoints;
  if (!config.etcdEndpoints.empty()) {
    endpoints = absl::StrSplit(config.etcdEndpoints, ',');
  } else if (!config.etcdDiscoverySrv.empty()) {
    // Owns the resolver made below. resolver itself only borrows, from here or from the options,
    // so this must stay in scope until DiscoverEndpoints has returned.
    etcd::ResolverPtr systemResolver;
    etcd::Resolver* resolver = options.resolver;
    if (resolver == nullptr) {
      auto made = etcd::NewCaresResolver({});
      if (!made) {
        return stdx::gofmt::Errorf("failed to discover etcd endpoints through SRV discovery: %v", made.error());
      }
      systemResolver = std::move(*made);
      resolver = systemResolver.get();
    }
    auto discovered =
        etcd::DiscoverEndpoints(Context::Background(), *resolver, "etcd-client", config.etcdDiscoverySrv, "");
    if (!discovered) {
      return stdx::gofmt::Errorf("failed to discover etcd endpoints through SRV discovery: %v", discovered.error());
    }
    endpoints = std::move(*discovered);
  }
  // Reached when both settings are empty or discovery named nothing. A split never gives an empty
  // list: "," yields two empty pieces and passes this check.
  if (endpoints.empty()) {
    log::Warning("No etcd endpoints specified in etcdv3 API config");
    return Error::New("no etcd endpoints specified");
  }

  // One field is enough to select a way: an inline CA beside a certificate file already counts as
  // mixing, and an inline CA alone takes the inline path, which then requires certificate and key
  // too.
  const bool inlineTls = !config.etcdCert.empty() || !config.etcdKey.Empty() || !config.etcdCACert.empty();
  const bool fileTls = !config.etcdCertFile.empty() || !config.etcdKeyFile.empty() || !config.etcdCACertFile.empty();
  if (inlineTls && fileTls) {
    return Error::New("Cannot mix inline certificate-key and certificate / key files");
  }
  // When no TLS field is set at all, the file path is taken with three empty names.
  auto tls = inlineTls ? ClientConfigInlineCertKey({.cert = config.etcdCert, .key = config.etcdKey, .caCert = config.etcdCACert})
                       : internal::ClientConfigFiles(config.etcdCertFile, config.etcdKeyFile, config.etcdCACertFile);
  if (!tls) {
    return stdx::gofmt::Errorf("could not initialize etcdv3 client: %+v", tls.error());
  }
  auto common = options.env != nullptr ? crypto::pkg::tls::NewTLSConfig(*options.env) : crypto::pkg::tls::NewTLSConfig();
  if (!common) {
    return stdx::gofmt::Errorf("failed to create TLS Config: %w", common.error());
  }
  // Only a minimum of TLS 1.3 maps to k13; any other value gives k12, so a lower setting still
  // ends at TLS 1.2.
  tls->minVersion = common->minVersion == platform::tls::kVersionTLS13 ? etcd::TlsVersion::k13 : etcd::TlsVersion::k12;

  etcd::ConnectOptions connect{.endpoints = std::move(endpoints), .tls = std::move(*tls)};
  if (!config.etcdUsername.empty() && !config.etcdPassword.Empty()) {
    connect.username = config.etcdUsername;
    connect.password = config.etcdPassword;
  }
  auto connected = options.connect ? options.connect(connect) : etcd::Connect(connect);
  if (!connected) {
    return std::move(connected).error();
  }
  return std::make_unique<EtcdV3Client>(std::move(*connected));
}

}  // namespace nerova::backend::etcdv3
