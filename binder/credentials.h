#pragma once
// binder/credentials.h: a workload's identity, as its credentials file gives it and as every call
// on the workload's socket carries it.
//
//   Credentials         uid, workload, namespace and service account of one workload
//   ReadCredentials     a credentials file decoded (keys matched exactly, else in any case;
//                       other keys ignored)
//   CallerFromContext   the credentials of the workload whose socket a call came in on
//   CallerScope         attaches credentials to a call while it runs (the workload servers do)
//
//   if (std::optional<Credentials> caller = CallerFromContext(ctx)) {
//     Join(caller->namespaceName + "/" + caller->workload);
//   }
//
// Everything here may be used from any thread.

#include "lib/std/errors/errors.h"
#include "lib/std/json/fields.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace nerova::binder {

struct Credentials {
  std::string uid;
  std::string workload;
  std::string namespaceName;
  std::string serviceAccount;

  /// The security protocol of calls that carry credentials: "udsuspver".
  static constexpr std::string_view AuthType() { return "udsuspver"; }

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Credentials", json::Field("Uid", &Credentials::uid),
                        json::Field("Workload", &Credentials::workload),
                        json::Field("Namespace", &Credentials::namespaceName),
                        json::Field("ServiceAccount", &Credentials::serviceAccount));
  }

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

/// The credentials in the file at path: the reader's error, or the decoder's (which names the
/// offending byte or field).
Result<Credentials> ReadCredentials(const std::filesystem::path& path);

/// The credentials attached to the call of ctx; none for a call that came in other than on a
/// workload's socket.
std::optional<Credentials> CallerFromContext(const grpc::ServerContext& ctx);

/// Attaches creds to the call of ctx until it goes; ctx must outlive it. One scope per call.
class CallerScope {
 public:
  CallerScope(const grpc::ServerContext& ctx, Credentials creds);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const grpc::ServerContext* ctx_;
};

}  // namespace nerova::binder
