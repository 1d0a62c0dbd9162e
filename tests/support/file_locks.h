#pragma once
// tests/support/file_locks.h: what the kernel says of the locks on a file, for tests that show
// a process waiting for a lock by order rather than by time.
//
//   StartTheProcessThatLocks();
//   ASSERT_TRUE(tests::WaitUntil([&] { return tests::SomeoneWaitsOnLock(dir / "lock"); }));

#include <filesystem>
#include <functional>

namespace nerova::tests {

/// Whether some process waits in the kernel for a lock on the file at path: a line of
/// /proc/locks marked "->" names the file's inode.
bool SomeoneWaitsOnLock(const std::filesystem::path& path);

/// Polls every 2 ms for up to 60 s until done holds; whether it did.
bool WaitUntil(const std::function<bool()>& done);

}  // namespace nerova::tests
