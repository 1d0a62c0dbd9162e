/*
 * Plays a registry on disk: each key is a folder, its values are a JSON file in that folder, and
 * armed faults and visibility delays share one JSON file at the top. SimulatedRegistry and
 * CreateKey hand out SimulatedKey objects that remember only a path and access rights, so each
 * value call goes back to the disk. Such a call takes the registry-wide lock, gives an armed fault
 * the chance to fail it, then loads, changes and saves the values. Simulated Windows failures are
 * RegistryError with a code, while broken state files give plain errors that carry no code.
 */
#include "platform/windows/registry.h"

#include "platform/windows/folder_internal.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/gofmt/quote.h"
#include "lib/std/hash/encoding.h"
#include "platform/os/file.h"
#include "platform/os/file_lock.h"
#include "platform/os/sim_root.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace nerova::platform::windows {
namespace {

// Files of the simulation. Key folders are escaped names that never start with '.', so
// these names can never be those of a key.
constexpr std::string_view kLockName = "/.lock";
// One file for the whole registry, holding both the armed faults and the visibility delays.
constexpr std::string_view kFaultsName = "/.faults.json";
// One per key folder, written at the first change to the key's values. Until then LoadValues finds
// no file and returns an empty table.
constexpr std::string_view kValuesName = "/.values.json";

std::string ErrorText(uint32_t code) {
  switch (code) {
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorInvalidHandle:
      return "The handle is invalid.";
    case kErrorBadPathname:
      return "The specified path is invalid.";
    case kErrorUnsupportedType:
      return "Data of this type is not supported.";
    case 87:
      return "The parameter is incorrect.";
    default:
      // Faults can be armed with any code, so one without a text here still gives a readable
      // message.
      return "Windows error " + std::to_string(code);
  }
}

Error Fail(std::string_view op, std::string_view keyPath, std::string_view valueName, uint32_t code) {
  return Error::Make<RegistryError>(std::string(op), std::string(keyPath), std::string(valueName), code);
}

// The segments of a key path. Empty, "." and ".." segments are refused, so a path can only
// ever name a folder below the registry folder.
Result<std::vector<std::string>> SplitKeyPath(std::string_view op, std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('\\', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.size() - start : end - start);
    // The empty check covers an empty path as well as a leading, doubled or trailing '\':
    // "SOFTWARE\" splits into "SOFTWARE" and "", and is refused. A '/' is no separator here; it
    // stays in the segment and EscapeSegment encodes it.
    if (segment.empty() || segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      return Fail(op, path, "", kErrorBadPathname);
    }
    segments.emplace_back(segment);
    if (end == std::string_view::npos) {
      return segments;
    }
    start = end + 1;
  }
}

// The canonical form of a key path, for comparisons: lower case, '\' separated.
std::string Canonical(const std::vector<std::string>& segments) {
  // Used to match faults and delays, not to build folder names. Segments hold no '\', so the
  // joined form is unambiguous.
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) {
      out += '\\';
    }
    out += stdx::ascii::ToLower(s);
  }
  return out;
}

// A key segment as a folder name: lower case letters, digits, '-' and '_' as they are, every
// other byte (the dot included) as %XX.
std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char raw : segment) {
    // Folding the case here is what makes key lookup ignore it: "SOFTWARE" and "Software" share
    // the folder "software". Bytes outside ASCII are not folded, so names differing only in the
    // case of such letters are different keys.
    const char c = absl::ascii_tolower(raw);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
      continue;
    }
    // A plain char may be negative, and shifting it would index before kHex. For '/', byte 0x2F,
    // the two digits are kHex[2] and kHex[15], giving "%2F". '%' itself is escaped too, so
    // different lower-cased names never share a folder.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// Any stat failure counts as no folder, so callers report such a path as a missing key.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

using internal::MakeFolder;

// Reads a JSON state file of the simulation; a missing file is an empty object.
Result<nlohmann::json> LoadJson(const std::string& path) {
  auto text = os::ReadFile(path);
  if (!text) {
    const auto* pathError = errors::As<os::PathError>(text.error());
    // Only ENOENT means "nothing stored yet". Treating other read failures as empty would let the
    // next save overwrite state that is still there.
    if (pathError != nullptr && pathError->ErrnoValue() == ENOENT) {
      return nlohmann::json::object();
    }
    return std::move(text).error();
  }
  try {
    return nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New("registry simulation: " + path + ": not valid JSON: " + e.what());
  }
}

// By default dump throws on invalid UTF-8, and nothing here catches it; the replace handler
// prevents that. Value data is hex by this point, so only names can be altered.
Result<void> SaveJson(const std::string& path, const nlohmann::json& doc) {
  // Invalid UTF-8 in a name becomes U+FFFD, as it would on its way to Windows' UTF-16.
  return os::WriteFileAtomic(path, doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0644);
}

// Written to the faults file as a label for people. LoadFaults reads the number in "op" and
// ignores this text.
std::string_view OpName(RegistryOp op) {
  switch (op) {
    case RegistryOp::kOpen:
      return "open";
    case RegistryOp::kCreate:
      return "create";
    case RegistryOp::kRead:
      return "read";
    case RegistryOp::kList:
      return "list";
    case RegistryOp::kSet:
      return "set";
    case RegistryOp::kDelete:
      return "delete";
  }
  return "";
}

struct StoredValue {
  std::string name;
  RegistryValue value;
  // SetStringValue fills it from the key's delay and GetStringValue counts it down. Listing skips
  // the value while it is above zero but does not count.
  int hiddenReads = 0;  // reads that still find it missing
};

// The values of one key, in the order they were first set.
struct ValueTable {
  // The order is kept in the JSON array, so it survives a save and is the order ReadValueNames
  // returns.
  std::vector<StoredValue> values;

  // Compares names without regard to ASCII case. The result points into the vector, so adding or
  // erasing a value makes it invalid; nullptr means no such value.
  StoredValue* Find(std::string_view name) {
    for (StoredValue& v : values) {
      if (stdx::ascii::EqualsIgnoreCase(v.name, name)) {
        return &v;
      }
    }
    return nullptr;
  }
};

Result<ValueTable> LoadValues(const std::string& path) {
  NEROVA_TRY(const nlohmann::json doc, LoadJson(path));
  ValueTable table;
  try {
    // A missing "values" list is an empty table, but an entry without name, type or data throws
    // and fails the whole load. Skipping it instead would drop the value at the next save.
    for (const auto& entry : doc.value("values", nlohmann::json::array())) {
      StoredValue v;
      v.name = entry.at("name").get<std::string>();
      v.value.type = entry.at("type").get<uint32_t>();
      auto data = stdx::hash::HexDecode(entry.at("data").get<std::string>());
      if (!data) {
        return Error::Wrap(std::move(data).error(), "registry simulation: " + path + ": value " + v.name);
      }
      v.value.data = std::move(*data);
      // Optional, unlike the other fields: an entry without it is visible at once.
      v.hiddenReads = entry.value("hiddenReads", 0);
      table.values.push_back(std::move(v));
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New("registry simulation: " + path + ": " + e.what());
  }
  return table;
}

Result<void> SaveValues(const std::string& path, const ValueTable& table) {
  nlohmann::json values = nlohmann::json::array();
  for (const StoredValue& v : table.values) {
    // Data goes through hex because JSON strings must be UTF-8 and SaveJson would replace other
    // bytes. The two bytes 'A' and NUL become "4100".
    values.push_back({{"name", v.name},
                      {"type", v.value.type},
                      {"data", stdx::hash::HexEncode(v.value.data)},
                      {"hiddenReads", v.hiddenReads}});
  }
  return SaveJson(path, nlohmann::json{{"values", std::move(values)}});
}

struct FaultState {
  // Kept in the order they were armed; TakeFault uses the first that matches.
  std::vector<RegistryFault> faults;        // keyPath canonical
  std::map<std::string, int> delays;        // canonical key path -> reads
  // Set by TakeFault when it uses up one of a fault's times, so callers rewrite the file only
  // then.
  bool changed = false;
};

Result<FaultState> LoadFaults(const std::string& path) {
  NEROVA_TRY(const nlohmann::json doc, LoadJson(path));
  FaultState state;
  try {
    for (const auto& entry : doc.value("faults", nlohmann::json::array())) {
      RegistryFault f;
      f.op = static_cast<RegistryOp>(entry.at("op").get<int>());
      f.keyPath = entry.at("keyPath").get<std::string>();
      f.valueName = entry.at("valueName").get<std::string>();
      f.code = entry.at("code").get<uint32_t>();
      f.times = entry.at("times").get<int>();
      state.faults.push_back(std::move(f));
    }
    // items() refers to the object it walks, so the object needs a name that lives through the
    // loop.
    const nlohmann::json delays = doc.value("delays", nlohmann::json::object());
    for (const auto& [key, reads] : delays.items()) {
      state.delays[key] = reads.get<int>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New("registry simulation: " + path + ": " + e.what());
  }
  return state;
}

Result<void> SaveFaults(const std::string& path, const FaultState& state) {
  nlohmann::json faults = nlohmann::json::array();
  for (const RegistryFault& f : state.faults) {
    faults.push_back({{"op", static_cast<int>(f.op)},
                      {"opName", OpName(f.op)},
                      {"keyPath", f.keyPath},
                      {"valueName", f.valueName},
                      {"code", f.code},
                      {"times", f.times}});
  }
  nlohmann::json delays = nlohmann::json::object();
  for (const auto& [key, reads] : state.delays) {
    delays[key] = reads;
  }
  return SaveJson(path, nlohmann::json{{"faults", std::move(faults)}, {"delays", std::move(delays)}});
}

// The code of the first armed fault for this call, using up one of its times.
std::optional<uint32_t> TakeFault(FaultState& state, RegistryOp op, const std::string& canonicalKey,
                                  std::string_view valueName) {
  for (auto it = state.faults.begin(); it != state.faults.end(); ++it) {
    // Plain comparison is enough because AddFault stores the canonical path and callers pass one.
    if (it->op != op || it->keyPath != canonicalKey) {
      continue;
    }
    // A fault without a value name hits the operation on any value of the key.
    if (!it->valueName.empty() && !stdx::ascii::EqualsIgnoreCase(it->valueName, valueName)) {
      continue;
    }
    // Copied out first, since the erase below destroys the fault.
    const uint32_t code = it->code;
    // With times 2, two calls fail and the second erases the fault. A negative count is never
    // lowered, so that fault fires until ClearFaults.
    if (it->times > 0) {
      state.changed = true;
      if (--it->times == 0) {
        state.faults.erase(it);
      }
    }
    return code;
  }
  return std::nullopt;
}

// For SOFTWARE\My App the result ends in "/software/my%20app".
std::string KeyFolder(const std::string& registryFolder, const std::vector<std::string>& segments) {
  std::string out = registryFolder;
  for (const std::string& s : segments) {
    out += '/';
    out += EscapeSegment(s);
  }
  return out;
}

// One lock covers all keys and the faults file, so load, change and save form one step for every
// process on this root. Callers keep the returned lock in a local until they are done.
Result<os::FileLock> LockRegistry(const std::string& registryFolder) {
  return os::FileLock::Lock(registryFolder + std::string(kLockName));
}

// Fails the call when a fault is armed for it (under the registry lock).
Result<void> ApplyFault(const std::string& registryFolder, RegistryOp op, std::string_view opName,
                        std::string_view path, const std::vector<std::string>& segments) {
  const std::string faultsPath = registryFolder + std::string(kFaultsName);
  NEROVA_TRY(FaultState faults, LoadFaults(faultsPath));
  // These calls concern a key, not a value, so the empty name matches only faults without one.
  // AddFault clears the name for open and create for this reason.
  const auto code = TakeFault(faults, op, Canonical(segments), "");
  // Saved before the failure is returned, so a call failed by a fault still uses up one of its
  // times.
  if (faults.changed) {
    NEROVA_CHECK(SaveFaults(faultsPath, faults));
  }
  if (code) {
    return Fail(opName, path, "", *code);
  }
  return Ok();
}

Result<void> MakeKeyFolders(const std::string& registryFolder, const std::vector<std::string>& segments) {
  std::string folder = registryFolder;
  for (const std::string& s : segments) {
    folder += '/';
    folder += EscapeSegment(s);
    // Parents come first because mkdir makes one level. A failure part way leaves the folders
    // already made.
    NEROVA_CHECK(MakeFolder(folder));
  }
  return Ok();
}

// Declared ahead because CreateSubKey calls it, while its body needs the complete SimulatedKey.
Result<KeyPtr> CreateKey(const std::string& registryFolder, const std::string& displayPath,
                         std::vector<std::string> segments, KeyAccess access);

// An open key of the simulated registry.
class SimulatedKey final : public Key {
 public:
  // Holds copies and no open file or lock, so a key stays usable after the SimulatedRegistry that
  // opened it is gone.
  SimulatedKey(std::string registryFolder, std::string displayPath, std::vector<std::string> segments,
               KeyAccess access)
      : registryFolder_(std::move(registryFolder)),
        displayPath_(std::move(displayPath)),
        segments_(std::move(segments)),
        access_(access) {}

  // Key
  Result<std::string> GetStringValue(std::string_view name) override {
    // Stays empty for a value that is still hidden, which keeps that case apart from a value whose
    // data is an empty string.
    std::optional<std::string> text;
    NEROVA_CHECK(WithValues("read", name, kQueryValue, RegistryOp::kRead,
                            [&](ValueTable& table, FaultState&, bool& changed) -> Result<void> {
                              StoredValue* v = table.Find(name);
                              if (v == nullptr) {
                                return Fail("read", displayPath_, name, kErrorFileNotFound);
                              }
                              // With hiddenReads 2, the first read lowers it to 1 and the second
                              // to 0, both reporting not found, and the third returns the data.
                              // This comes before the type check, so a hidden value of another
                              // type also reads as missing.
                              if (v->hiddenReads > 0) {
                                --v->hiddenReads;
                                changed = true;
                                return Ok();
                              }
                              // Both string types return the data as stored; nothing is expanded.
                              if (v->value.type != kRegSz && v->value.type != kRegExpandSz) {
                                return Fail("read", displayPath_, name, kErrorUnsupportedType);
                              }
                              text = v->value.data;
                              return Ok();
                            }));
    if (!text) {
      return Fail("read", displayPath_, name, kErrorFileNotFound);  // not visible yet
    }
    return std::move(*text);
  }

  Result<void> SetStringValue(std::string_view name, std::string_view value) override {
    return WithValues("set", name, kSetValue, RegistryOp::kSet,
                      [&](ValueTable& table, FaultState& faults, bool& changed) -> Result<void> {
                        // The delay is looked up at each set, so overwriting a visible value hides
                        // it again for that many reads.
                        const auto delay = faults.delays.find(Canonical(segments_));
                        const int hidden = delay == faults.delays.end() ? 0 : delay->second;
                        StoredValue* v = table.Find(name);
                        if (v == nullptr) {
                          // The pointer is taken after push_back, which may move the elements. An
                          // existing value keeps the spelling of its first name, but its type
                          // becomes kRegSz whatever it was.
                          table.values.push_back({std::string(name), {}, 0});
                          v = &table.values.back();
                        }
                        v->value = RegistryValue{kRegSz, std::string(value)};
                        v->hiddenReads = hidden;
                        changed = true;
                        return Ok();
                      });
  }

  Result<void> DeleteValue(std::string_view name) override {
    return WithValues("delete", name, kSetValue, RegistryOp::kDelete,
                      [&](ValueTable& table, FaultState&, bool& changed) -> Result<void> {
                        // Hidden values are deleted like visible ones. The loop returns right
                        // after erase, which makes the iterator invalid.
                        for (auto it = table.values.begin(); it != table.values.end(); ++it) {
                          if (stdx::ascii::EqualsIgnoreCase(it->name, name)) {
                            table.values.erase(it);
                            changed = true;
                            return Ok();
                          }
                        }
                        return Fail("delete", displayPath_, name, kErrorFileNotFound);
                      });
  }

  Result<std::vector<std::string>> ReadValueNames() override {
    std::vector<std::string> names;
    // The empty name is right for a call on the whole key, and AddFault clears the name of list
    // faults to match.
    NEROVA_CHECK(WithValues("list", "", kQueryValue, RegistryOp::kList,
                            [&](ValueTable& table, FaultState&, bool&) -> Result<void> {
                              for (const StoredValue& v : table.values) {
                                if (v.hiddenReads == 0) {
                                  names.push_back(v.name);
                                }
                              }
                              return Ok();
                            }));
    return names;
  }

  Result<KeyPtr> CreateSubKey(std::string_view path, KeyAccess access) override {
    const std::string display = displayPath_ + "\\" + std::string(path);
    // Comes before the path is parsed, so a closed key reports an invalid handle even when the
    // path is bad too.
    NEROVA_CHECK(CheckHandle("create", display, "", kCreateSubKey));
    NEROVA_TRY(std::vector<std::string> below, SplitKeyPath("create", path));
    // The path is relative to this key: "B\C" below SOFTWARE\A gives SOFTWARE, A, B, C. The lock
    // is not taken here because CreateKey takes it.
    std::vector<std::string> segments = segments_;
    segments.insert(segments.end(), below.begin(), below.end());
    return CreateKey(registryFolder_, display, std::move(segments), access);
  }

  // Nothing is held open, so closing only makes later calls fail in CheckHandle; closing twice
  // does no harm.
  void Close() override { closed_ = true; }

 private:
  // Checks that the key is open and has the right needed.
  Result<void> CheckHandle(std::string_view op, std::string_view path, std::string_view name, KeyAccess needed) const {
    if (closed_) {
      return Fail(op, path, name, kErrorInvalidHandle);
    }
    // Every bit of needed must be granted, not just one: with access 1 and needed 3, 1 & 3 is 1,
    // so the call is refused.
    if ((access_ & needed) != needed) {
      return Fail(op, path, name, kErrorAccessDenied);
    }
    return Ok();
  }

  // Runs body on the key's values under the registry lock, after the handle and fault
  // checks; saves the values when body marks them changed (also when it fails).
  template <class Body>
  Result<void> WithValues(std::string_view op, std::string_view name, KeyAccess needed, RegistryOp faultOp, Body body) {
    NEROVA_CHECK(CheckHandle(op, displayPath_, name, needed));
    NEROVA_TRY(os::FileLock lock, LockRegistry(registryFolder_));
    const std::string folder = KeyFolder(registryFolder_, segments_);
    // The folder may have gone since the key was opened. This comes before TakeFault, so a call on
    // a missing key uses up no fault.
    if (!IsFolder(folder)) {
      return Fail(op, displayPath_, name, kErrorFileNotFound);
    }
    const std::string faultsPath = registryFolder_ + std::string(kFaultsName);
    NEROVA_TRY(FaultState faults, LoadFaults(faultsPath));
    // faultOp selects the fault, while op is only the word shown in the error.
    const auto code = TakeFault(faults, faultOp, Canonical(segments_), name);
    if (faults.changed) {
      NEROVA_CHECK(SaveFaults(faultsPath, faults));
    }
    if (code) {
      return Fail(op, displayPath_, name, *code);
    }
    const std::string valuesPath = folder + std::string(kValuesName);
    NEROVA_TRY(ValueTable table, LoadValues(valuesPath));
    bool changed = false;
    // The result is held back so the table can be saved first, and a failed save replaces it. The
    // faults file was written earlier, so body may read faults but its changes to them would be
    // lost.
    Result<void> result = body(table, faults, changed);
    if (changed) {
      NEROVA_CHECK(SaveValues(valuesPath, table));
    }
    return result;
  }

  std::string registryFolder_;
  std::string displayPath_;
  std::vector<std::string> segments_;
  KeyAccess access_;
  bool closed_ = false;
};

Result<KeyPtr> CreateKey(const std::string& registryFolder, const std::string& displayPath,
                         std::vector<std::string> segments, KeyAccess access) {
  NEROVA_TRY(os::FileLock lock, LockRegistry(registryFolder));
  // Runs before any folder is made, so a create that fails by a fault leaves nothing behind. A key
  // that already exists is simply opened.
  NEROVA_CHECK(ApplyFault(registryFolder, RegistryOp::kCreate, "create", displayPath, segments));
  NEROVA_CHECK(MakeKeyFolders(registryFolder, segments));
  return KeyPtr(std::make_unique<SimulatedKey>(registryFolder, displayPath, std::move(segments), access));
}

}  // namespace

std::string RegistryError::Message() const {
  std::string out = op_ + " HKLM\\" + keyPath_;
  // Left out when no value is named, as for open and create. With one, a message reads: read
  // HKLM\SOFTWARE\X value "V": Access is denied.
  if (!valueName_.empty()) {
    out += " value " + stdx::gofmt::Quote(valueName_);
  }
  return out + ": " + ErrorText(code_);
}

// Returns 0 for an error that is not a RegistryError, such as a state file that is not valid JSON.
uint32_t RegistryErrorCode(const Error& err) {
  const auto* registryError = errors::As<RegistryError>(err);
  return registryError == nullptr ? 0 : registryError->Code();
}

// True for a missing key, a missing value and a value still hidden by a delay alike, and for a
// fault armed with that code.
bool IsNotFound(const Error& err) { return RegistryErrorCode(err) == kErrorFileNotFound; }

Result<std::unique_ptr<SimulatedRegistry>> SimulatedRegistry::Open(std::string root) {
  const std::string folder = root + "/registry";
  NEROVA_CHECK(MakeFolder(root));
  NEROVA_CHECK(MakeFolder(folder));
  auto registry = std::unique_ptr<SimulatedRegistry>(new SimulatedRegistry(folder));
  // These two keys exist from the start, so they can be opened without being created. No lock is
  // needed, as MakeFolder accepts folders another process has just made.
  for (const char* top : {"SOFTWARE", "SYSTEM"}) {
    NEROVA_CHECK(MakeFolder(KeyFolder(folder, {top})));
  }
  return registry;
}

Result<std::unique_ptr<SimulatedRegistry>> SimulatedRegistry::OpenFromEnv(const os::Env& env) {
  NEROVA_TRY(std::string root, os::SimulationRoot(env));
  return Open(std::move(root));
}

Result<KeyPtr> SimulatedRegistry::OpenKey(std::string_view path, KeyAccess access) {
  NEROVA_TRY(std::vector<std::string> segments, SplitKeyPath("open", path));
  NEROVA_TRY(os::FileLock lock, LockRegistry(folder_));
  // Runs before the folder check, so an open fault fires, and is used up, even for a key that does
  // not exist.
  NEROVA_CHECK(ApplyFault(folder_, RegistryOp::kOpen, "open", path, segments));
  if (!IsFolder(KeyFolder(folder_, segments))) {
    return Fail("open", path, "", kErrorFileNotFound);
  }
  return KeyPtr(std::make_unique<SimulatedKey>(folder_, std::string(path), std::move(segments), access));
}

Result<void> SimulatedRegistry::AddFault(RegistryFault fault) {
  // Only the form of the path is checked; the key need not exist yet.
  NEROVA_TRY(std::vector<std::string> segments, SplitKeyPath("fault", fault.keyPath));
  if (fault.times == 0) {
    return Ok();  // fails no call; stored, it would fail every call
  }
  if (fault.op == RegistryOp::kOpen || fault.op == RegistryOp::kCreate || fault.op == RegistryOp::kList) {
    fault.valueName.clear();  // these calls name no value: a name would keep the fault from ever firing
  }
  fault.keyPath = Canonical(segments);
  NEROVA_TRY(os::FileLock lock, LockRegistry(folder_));
  const std::string faultsPath = folder_ + std::string(kFaultsName);
  NEROVA_TRY(FaultState faults, LoadFaults(faultsPath));
  // Added at the end, so an earlier fault for the same call fires first until it is used up.
  faults.faults.push_back(std::move(fault));
  return SaveFaults(faultsPath, faults);
}

Result<void> SimulatedRegistry::SetVisibilityDelay(std::string_view keyPath, int reads) {
  NEROVA_TRY(std::vector<std::string> segments, SplitKeyPath("delay", keyPath));
  NEROVA_TRY(os::FileLock lock, LockRegistry(folder_));
  const std::string faultsPath = folder_ + std::string(kFaultsName);
  NEROVA_TRY(FaultState faults, LoadFaults(faultsPath));
  // Affects only later sets. Values already stored keep their own count, and zero or less removes
  // the delay.
  if (reads > 0) {
    faults.delays[Canonical(segments)] = reads;
  } else {
    faults.delays.erase(Canonical(segments));
  }
  return SaveFaults(faultsPath, faults);
}

Result<void> SimulatedRegistry::ClearFaults() {
  NEROVA_TRY(os::FileLock lock, LockRegistry(folder_));
  // Writes an empty state without loading the old one, so it also replaces a file that no longer
  // parses. The delays go too, but values already hidden stay hidden for their remaining reads.
  return SaveFaults(folder_ + std::string(kFaultsName), FaultState{});
}

Result<void> SimulatedRegistry::StoreValueForTest(std::string_view keyPath, std::string_view name,
                                                  RegistryValue value) {
  NEROVA_TRY(std::vector<std::string> segments, SplitKeyPath("store", keyPath));
  NEROVA_TRY(os::FileLock lock, LockRegistry(folder_));
  // Makes the key if needed, and goes past access rights, faults and delays. Unlike SetStringValue
  // it can store any type.
  NEROVA_CHECK(MakeKeyFolders(folder_, segments));
  const std::string valuesPath = KeyFolder(folder_, segments) + std::string(kValuesName);
  NEROVA_TRY(ValueTable table, LoadValues(valuesPath));
  if (StoredValue* v = table.Find(name)) {
    v->value = std::move(value);
    // The stored value is visible at once, even if the one it replaces was hidden.
    v->hiddenReads = 0;
  } else {
    table.values.push_back({std::string(name), std::move(value), 0});
  }
  return SaveValues(valuesPath, table);
}

Result<RegistryValue> SimulatedRegistry::LoadValueForTest(std::string_view keyPath, std::string_view name) {
  NEROVA_TRY(std::vector<std::string> segments, SplitKeyPath("load", keyPath));
  NEROVA_TRY(os::FileLock lock, LockRegistry(folder_));
  // There is no folder check: a missing key loads as an empty table and ends in the same not-found
  // error as a missing value. Hidden values are returned, and their count is left alone.
  NEROVA_TRY(ValueTable table, LoadValues(KeyFolder(folder_, segments) + std::string(kValuesName)));
  if (const StoredValue* v = table.Find(name)) {
    return v->value;
  }
  return Fail("load", keyPath, name, kErrorFileNotFound);
}

}  // namespace nerova::platform::windows
