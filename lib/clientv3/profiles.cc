// The profile client: the built-in profile that both backends serve without storing it can be
// neither created, nor updated, nor deleted; every other profile is validated and written
// through the common path. The name tests come before validation and before any datastore
// access.

#include "api/profile.h"
#include "lib/clientv3/factories.h"
#include "lib/clientv3/generic.h"
#include "lib/errors/errors.h"
#include "lib/std/gofmt/format.h"

#include <string_view>

namespace nerova::clientv3 {

namespace backend_api = nerova::backend::api;

namespace {

constexpr std::string_view kDefaultAllowProfile = backend_api::kDefaultAllowProfileName;

class Profiles final : public GenericClient<api::Profile, ProfileInterface> {
 public:
  using GenericClient::GenericClient;

  ObjectResult<api::Profile> Create(const Context& ctx, api::Profile& object, const options::SetOptions& opts) override {
    if (object.metadata.name == kDefaultAllowProfile) {
      Error inner = Error::New(stdx::gofmt::Sprintf("%v already exists. The profile %q is default provided by Nerova",
                                                    object.metadata.name, object.metadata.name));
      return {std::nullopt, Error::Make<errors::ErrorResourceAlreadyExists>(std::move(inner), object.metadata.name)};
    }
    return GenericClient::Create(ctx, object, opts);
  }

  ObjectResult<api::Profile> Update(const Context& ctx, api::Profile& object, const options::SetOptions& opts) override {
    if (object.metadata.name == kDefaultAllowProfile) {
      return {std::nullopt, Refusal("Update", object.metadata.name, "updated")};
    }
    return GenericClient::Update(ctx, object, opts);
  }

  ObjectResult<api::Profile> Delete(const Context& ctx, std::string_view name,
                                    const options::DeleteOptions& opts) override {
    if (name == kDefaultAllowProfile) {
      return {std::nullopt, Refusal("Delete", name, "deleted")};
    }
    return GenericClient::Delete(ctx, name, opts);
  }

 private:
  static Error Refusal(std::string_view op, std::string_view name, std::string_view done) {
    return Error::Make<errors::ErrorOperationNotSupported>(
        std::string(op), std::string(name),
        stdx::gofmt::Sprintf("The profile %q is a default provided by Nerova and cannot be %s", name, done));
  }
};

}  // namespace

std::unique_ptr<ProfileInterface> internal::NewProfileInterface(ClientRecordPtr client) {
  return std::make_unique<Profiles>(std::move(client));
}

}  // namespace nerova::clientv3
