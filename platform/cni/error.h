#pragma once
// platform/cni/error.h: the CNI error object, the answer a plugin prints when a command fails.
//
//   CniError        {code, msg, details}: an ErrorInfo, so it travels inside an Error chain
//   NewCniError     an Error holding a CniError
//   FindCniError    the first CniError anywhere in an Error chain
//   ErrorFromCause  the CniError a failed handler is reported as (its own, or code 999)
//   EncodeError / PrintError   its JSON form (details left out when empty)
//
//   return NewCniError(kErrInvalidEnvironmentVariables, "interface name is . or ..");
//   if (const CniError* cni = FindCniError(err)) { ... cni->Code() ... }

#include "lib/std/errors/errors.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace nerova::platform::cni {

/// The well-known CNI error codes.
inline constexpr uint32_t kErrUnknown = 0;
/// The configuration's cniVersion is not one the plugin supports, or it does not allow the command.
inline constexpr uint32_t kErrIncompatibleCNIVersion = 1;
/// The configuration names a field the plugin does not support.
inline constexpr uint32_t kErrUnsupportedField = 2;
/// The container is not known to the plugin.
inline constexpr uint32_t kErrUnknownContainer = 3;
/// A CNI_* variable is missing or malformed, or CNI_COMMAND is unknown.
inline constexpr uint32_t kErrInvalidEnvironmentVariables = 4;
/// Reading standard input or writing standard output failed.
inline constexpr uint32_t kErrIOFailure = 5;
/// The network configuration could not be decoded.
inline constexpr uint32_t kErrDecodingFailure = 6;
/// The network configuration is invalid (for example its name).
inline constexpr uint32_t kErrInvalidNetworkConfig = 7;
/// A transient condition: the runtime may retry the command later.
inline constexpr uint32_t kErrTryAgainLater = 11;
/// The plugin's own set-up failed (connection test, CNI_ARGS preparation).
inline constexpr uint32_t kErrPluginSetup = 100;
/// Any other failure of a command handler.
inline constexpr uint32_t kErrInternal = 999;

/// The CNI error object. Its Message() is msg, followed by "; " and details when details are
/// not empty (the text a Go plugin's error shows).
class CniError : public stdx::errors::ErrorInfo {
 public:
  CniError(uint32_t code, std::string msg, std::string details = {})
      : code_(code), msg_(std::move(msg)), details_(std::move(details)) {}

  /// msg, then "; <details>" when there are details.
  std::string Message() const override;

  uint32_t Code() const { return code_; }
  const std::string& Msg() const { return msg_; }
  const std::string& Details() const { return details_; }

  bool operator==(const CniError& other) const {
    return code_ == other.code_ && msg_ == other.msg_ && details_ == other.details_;
  }

 private:
  uint32_t code_;
  std::string msg_;
  std::string details_;
};

/// An Error holding a CniError.
Error NewCniError(uint32_t code, std::string msg, std::string details = {});

/// The first CniError in err or any error it wraps or joins, or nullptr.
const CniError* FindCniError(const Error& err);

/// What a failed command handler is reported as: the CniError found anywhere in err, or else
/// code 999 with err's text as msg and no details.
CniError ErrorFromCause(const Error& err);

/// The compact JSON object {"code":..,"msg":..,"details":..}, details left out when empty.
std::string EncodeError(const CniError& error);

/// Writes the error object indented by four spaces, without a final line feed, as a plugin
/// prints it on standard output. A failed write is an error naming it.
Result<void> PrintError(const CniError& error, std::ostream& out);

}  // namespace nerova::platform::cni
