#pragma once
// platform/os/processors.h: how many processors this process may run on at once.
//
//   const int workers = UsableProcessorCount();   // 2 under `taskset -c 0,1`, on any machine
//
// The count is that of the process's CPU affinity set, not of the machine: a process confined
// to some processors (a container's CPU set, taskset, a Windows job's affinity) sizes its
// task groups by what it may actually use.

namespace nerova::platform::os {

/// The processors in this process's CPU affinity set; at least 1. When the set cannot be read,
/// the machine's processor count (and 1 when that is unknown too).
int UsableProcessorCount();

}  // namespace nerova::platform::os
