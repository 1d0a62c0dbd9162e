// The clients of the address-management kinds and of live migrations: validation and the
// common path, with the rules of each kind.
//
//   IP reservations      a delete is logged before it is made
//   IPAM configuration   the one record is named "default"; any other name is refused
//   block affinities     Get of an affinity marked deleted reads as absent, without an error
//   live migrations      namespaced; no watch

#include "api/ipam.h"
#include "api/ipreservation.h"
#include "lib/apis/internalapi/live_migration.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"
#include "platform/log/log.h"

#include <string_view>

namespace nerova::clientv3 {

namespace {

namespace log = nerova::platform::log;

// The name of the one IPAM configuration record.
constexpr std::string_view kIPAMConfigurationName = "default";

class IPReservations final : public GenericClient<api::IPReservation, IPReservationInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::IPReservation> Delete(const Context& ctx, std::string_view name,
                                          const options::DeleteOptions& opts) override {
    log::WithField("name", name).Info("Deleting reservation");
    return GenericClient::Delete(ctx, name, opts);
  }
};

class IPAMConfigurations final : public GenericClient<api::IPAMConfiguration, IPAMConfigurationInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::IPAMConfiguration> Create(const Context& ctx, api::IPAMConfiguration& object,
                                              const options::SetOptions& opts) override {
    if (auto err = Check(object)) {
      return {std::nullopt, std::move(*err)};
    }
    return Common().Create(ctx, opts, Kind::kKind, object);
  }

  ObjectResult<api::IPAMConfiguration> Update(const Context& ctx, api::IPAMConfiguration& object,
                                              const options::SetOptions& opts) override {
    if (auto err = Check(object)) {
      return {std::nullopt, std::move(*err)};
    }
    return Common().Update(ctx, opts, Kind::kKind, object);
  }

 private:
  // Validation first, then the name.
  static std::optional<Error> Check(const api::IPAMConfiguration& object) {
    if (auto valid = validator::v3::Validate(object); !valid) {
      return valid.error();
    }
    if (object.metadata.name != kIPAMConfigurationName) {
      return Error::New("Cannot create an IPAMConfiguration resource with a name other than \"default\"");
    }
    return std::nullopt;
  }
};

// Not the generic client: Get answers with an optional affinity beside the error.
class BlockAffinities final : public BlockAffinityInterface {
 public:
  using Kind = KindOf<api::BlockAffinity>;

  explicit BlockAffinities(ClientRecordPtr client) : generic_(std::move(client)) {}

  ObjectResult<api::BlockAffinity> Create(const Context& ctx, api::BlockAffinity& object,
                                          const options::SetOptions& opts) override {
    return generic_.Create(ctx, object, opts);
  }
  ObjectResult<api::BlockAffinity> Update(const Context& ctx, api::BlockAffinity& object,
                                          const options::SetOptions& opts) override {
    return generic_.Update(ctx, object, opts);
  }
  ObjectResult<api::BlockAffinity> Delete(const Context& ctx, std::string_view name,
                                          const options::DeleteOptions& opts) override {
    return generic_.Delete(ctx, name, opts);
  }
  Result<api::BlockAffinityList> List(const Context& ctx, const options::ListOptions& opts) override {
    return generic_.List(ctx, opts);
  }
  Result<watch::InterfacePtr> Watch(const Context& ctx, const options::ListOptions& opts) override {
    return generic_.Watch(ctx, opts);
  }

  ObjectResult<api::BlockAffinity> Get(const Context& ctx, std::string_view name,
                                       const options::GetOptions& opts) override {
    Result<api::BlockAffinity> got = generic_.Get(ctx, name, opts);
    if (!got) {
      return {std::nullopt, got.error()};
    }
    if (got->spec.deleted) {
      return {};
    }
    return {std::move(*got), std::nullopt};
  }

 private:
  // The common operations of the kind; its Get is the plain one.
  class Generic final : public GenericClient<api::BlockAffinity, ResourceWriter<api::BlockAffinity>> {
   public:
    using GenericClient::GenericClient;
  };
  Generic generic_;
};

class LiveMigrations final : public GenericClient<apis::internalapi::LiveMigration, LiveMigrationInterface> {
 public:
  using GenericClient::GenericClient;

  Result<watch::InterfacePtr> Watch(const Context&, const options::ListOptions&) override {
    return Error::Make<errors::ErrorOperationNotSupported>("Watch", "LiveMigration",
                                                           "Watch is not supported for LiveMigration resources");
  }
};

}  // namespace

std::unique_ptr<IPReservationInterface> internal::NewIPReservationInterface(ClientRecordPtr client) {
  return std::make_unique<IPReservations>(std::move(client));
}

std::unique_ptr<IPAMConfigurationInterface> internal::NewIPAMConfigurationInterface(ClientRecordPtr client) {
  return std::make_unique<IPAMConfigurations>(std::move(client));
}

std::unique_ptr<BlockAffinityInterface> internal::NewBlockAffinityInterface(ClientRecordPtr client) {
  return std::make_unique<BlockAffinities>(std::move(client));
}

std::unique_ptr<LiveMigrationInterface> internal::NewLiveMigrationInterface(ClientRecordPtr client) {
  return std::make_unique<LiveMigrations>(std::move(client));
}

}  // namespace nerova::clientv3
