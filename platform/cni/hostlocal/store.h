#pragma once
// platform/cni/hostlocal/store.h: reading the host-local IPAM plugin's on-disk store.
//
// The plugin keeps one folder per network (its dataDir, then the network name) holding:
//   <address>             one file per allocated address ("10.22.0.2", "fd00::2"): the
//                         container ID on the first line, the interface on the second
//   last_reserved_ip.<N>  the address last handed out from range set N
//   lock                  the file the plugin locks (whole-file flock) while it works
//
//   NEROVA_TRY(Store store, Store::Open(dir));
//   NEROVA_TRY(os::FileLock lock, store.Lock());     // the real plugin now waits for us
//   NEROVA_TRY(auto entries, store.Entries());
//   for (const Entry& e : entries) {
//     if (e.kind == EntryKind::kAllocation) { NEROVA_TRY(Allocation a, store.ReadAllocation(e.name)); ... }
//   }

#include "lib/std/context/context.h"
#include "lib/std/errors/errors.h"
#include "platform/os/file_lock.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::platform::cni::hostlocal {

/// The name of the store's lock file.
inline constexpr std::string_view kLockFileName = "lock";
/// The start of the names of the last-reserved-address markers.
inline constexpr std::string_view kLastReservedPrefix = "last_reserved_ip.";

/// What an entry of the store's folder is, by its name.
enum class EntryKind {
  kAllocation,    // any other file: named by the address it allocates (the name is not checked here)
  kLastReserved,  // "last_reserved_ip.<N>"
  kLock,          // "lock"
  kOther,         // not a regular file (a folder, say)
};

/// One entry of the store's folder.
struct Entry {
  std::string name;
  EntryKind kind = EntryKind::kOther;

  bool operator==(const Entry&) const = default;
};

/// What an allocation file holds.
struct Allocation {
  std::string containerID;  // the first line, white space trimmed at both ends
  std::string ifName;       // the second line, trimmed likewise ("" when absent)

  bool operator==(const Allocation&) const = default;
};

/// One network's store folder. Copyable; holds no open file.
class Store {
 public:
  /// The store in folder dir: creates dir (mode 0755, parents included) when missing and the
  /// lock file (mode 0644) when missing, as the plugin itself does. Errors name the path.
  static Result<Store> Open(std::string dir);

  /// Takes the store's lock, waiting without limit; the real plugin's commands on this store
  /// wait until it is released.
  Result<os::FileLock> Lock() const;
  /// Lock, giving up with the context's error once ctx ends.
  Result<os::FileLock> Lock(const Context& ctx) const;

  /// The folder's entries, sorted by name.
  Result<std::vector<Entry>> Entries() const;
  /// The allocation file named name (an entry's name, never a path). A missing file is a
  /// PathError with ENOENT.
  Result<Allocation> ReadAllocation(std::string_view name) const;
  /// Removes the entry named name; one already gone is no error.
  Result<void> Remove(std::string_view name) const;

  const std::string& Dir() const { return dir_; }
  /// Dir() + "/" + name.
  std::string PathOf(std::string_view name) const;

 private:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  Result<void> CheckName(std::string_view name) const;

  std::string dir_;
};

}  // namespace nerova::platform::cni::hostlocal
