#pragma once
// platform/windows/registry.h: keys and values of the Windows registry under
// HKEY_LOCAL_MACHINE, with Windows' own error codes.
//
//   NEROVA_TRY(auto registry, SimulatedRegistry::OpenFromEnv(os::ProcessEnv()));
//   auto key = registry->OpenKey("Software\\harnel\\nerova\\PodDeleted", kQueryValue | kSetValue);
//   if (!key && IsNotFound(key.error())) { ... }     // Windows error 2: no such key
//   NEROVA_CHECK((*key)->SetStringValue(containerId, stamp));
//   NEROVA_TRY(std::string stamp, (*key)->GetStringValue(containerId));
//
// Key paths are relative to HKEY_LOCAL_MACHINE, segments separated by '\'. Key and value
// names are matched without regard to ASCII case, as Windows does, and keep the case they
// were created with. Every failure the registry itself reports is a RegistryError carrying
// the Windows error code: a missing key and a missing value both have code 2
// (kErrorFileNotFound), and IsNotFound tells them from every other failure.
//
// SimulatedRegistry keeps the registry in files under "<root>/registry", one folder per key
// with its values in one file, read and replaced under a lock shared by every process using
// the same root. Its fault knobs live in the same folder, so a test can arm them for the
// plugin processes it starts.

#include "lib/std/errors/errors.h"
#include "platform/os/env.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::windows {

/// Access rights asked for when opening or creating a key (Windows' KEY_* values).
using KeyAccess = uint32_t;
/// Read values and list value names.
inline constexpr KeyAccess kQueryValue = 0x0001;
/// Set and delete values.
inline constexpr KeyAccess kSetValue = 0x0002;
/// Create subkeys.
inline constexpr KeyAccess kCreateSubKey = 0x0004;

/// Windows error codes the registry answers with.
inline constexpr uint32_t kErrorFileNotFound = 2;      // no such key or value
inline constexpr uint32_t kErrorAccessDenied = 5;      // the handle lacks the right asked for
inline constexpr uint32_t kErrorInvalidHandle = 6;     // the key was closed
inline constexpr uint32_t kErrorBadPathname = 161;     // a key path that is not valid
inline constexpr uint32_t kErrorUnsupportedType = 1630;  // a value that is not a string

/// Registry value types (REG_*).
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;

/// A failure reported by the registry: the operation, the key (and value), and the code.
class RegistryError : public stdx::errors::ErrorInfo {
 public:
  RegistryError(std::string op, std::string keyPath, std::string valueName, uint32_t code)
      : op_(std::move(op)), keyPath_(std::move(keyPath)), valueName_(std::move(valueName)), code_(code) {}
  /// "<op> HKLM\<key>[ value "<name>"]: <Windows' text for the code>"
  std::string Message() const override;

  uint32_t Code() const { return code_; }
  const std::string& KeyPath() const { return keyPath_; }
  const std::string& ValueName() const { return valueName_; }

 private:
  std::string op_;
  std::string keyPath_;
  std::string valueName_;
  uint32_t code_;
};

/// The Windows error code carried by err or one of its causes; 0 when it has none.
uint32_t RegistryErrorCode(const Error& err);
/// True when err is the registry's "not found" (code 2) for a key or a value.
bool IsNotFound(const Error& err);

class Key;
using KeyPtr = std::unique_ptr<Key>;

/// An open key. Each operation checks the rights the key was opened with. Destroying a key
/// closes it; a key may outlive the Registry that opened it. Not for use from several
/// threads at once; open a key per thread.
class Key {
 public:
  virtual ~Key() = default;
  /// The REG_SZ (or REG_EXPAND_SZ) value name: code 2 when missing, kErrorUnsupportedType
  /// for another type. Needs kQueryValue.
  virtual Result<std::string> GetStringValue(std::string_view name) = 0;
  /// Stores value under name as REG_SZ, replacing any value of that name in place. Needs
  /// kSetValue.
  virtual Result<void> SetStringValue(std::string_view name, std::string_view value) = 0;
  /// Removes the value name: code 2 when missing. Needs kSetValue.
  virtual Result<void> DeleteValue(std::string_view name) = 0;
  /// Every value name, in the order the values were first set. Needs kQueryValue.
  virtual Result<std::vector<std::string>> ReadValueNames() = 0;
  /// Opens the subkey at path (one or more segments below this key), creating it and any
  /// missing key on the way, with access. Needs kCreateSubKey on this key.
  virtual Result<KeyPtr> CreateSubKey(std::string_view path, KeyAccess access) = 0;
  /// Closes the key; later operations fail with kErrorInvalidHandle. Closing twice is fine.
  virtual void Close() = 0;
};

/// HKEY_LOCAL_MACHINE. Safe to use from several threads.
class Registry {
 public:
  virtual ~Registry() = default;
  /// Opens the existing key at path with access: code 2 when it does not exist,
  /// kErrorBadPathname for an empty path or one with an empty, "." or ".." segment.
  virtual Result<KeyPtr> OpenKey(std::string_view path, KeyAccess access) = 0;
};
using RegistryPtr = std::unique_ptr<Registry>;

/// A registry value as stored: its type and raw data (the UTF-8 text for strings).
struct RegistryValue {
  uint32_t type = kRegSz;
  std::string data;
};

/// The operations a fault can be armed for.
enum class RegistryOp { kOpen, kCreate, kRead, kList, kSet, kDelete };

/// One armed fault: operation op on keyPath (any case) fails with code, for the next
/// times calls (negative: every call; 0: none, nothing is armed). valueName narrows read,
/// set and delete faults to one value (empty: any value).
struct RegistryFault {
  RegistryOp op = RegistryOp::kOpen;
  std::string keyPath;
  std::string valueName;
  uint32_t code = kErrorAccessDenied;
  int times = -1;
};

/// The registry as files under "<root>/registry", shared by every process using root.
/// HKLM starts with the keys "SOFTWARE" and "SYSTEM".
class SimulatedRegistry final : public Registry {
 public:
  /// A registry under root (created when missing).
  static Result<std::unique_ptr<SimulatedRegistry>> Open(std::string root);
  /// Open(SimulationRoot(env)).
  static Result<std::unique_ptr<SimulatedRegistry>> OpenFromEnv(const os::Env& env);

  // Registry
  Result<KeyPtr> OpenKey(std::string_view path, KeyAccess access) override;

  /// Arms fault for every process using this root.
  Result<void> AddFault(RegistryFault fault);
  /// Every value set on keyPath from now on stays invisible (missing to reads and to the
  /// listing) until it has been read `reads` times; 0 turns the delay off.
  Result<void> SetVisibilityDelay(std::string_view keyPath, int reads);
  /// Disarms every fault and visibility delay.
  Result<void> ClearFaults();
  /// Stores value as it is under keyPath (created when missing), bypassing every check and
  /// fault: values of any type or content, for tests.
  Result<void> StoreValueForTest(std::string_view keyPath, std::string_view name, RegistryValue value);
  /// The value stored under keyPath, as stored; code 2 when either is missing.
  Result<RegistryValue> LoadValueForTest(std::string_view keyPath, std::string_view name);

 private:
  explicit SimulatedRegistry(std::string folder) : folder_(std::move(folder)) {}

  std::string folder_;  // "<root>/registry"
};

}  // namespace nerova::platform::windows
