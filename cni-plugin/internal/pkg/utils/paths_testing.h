#pragma once
// cni-plugin/internal/pkg/utils/paths_testing.h: the fixed host paths pointed into a test's
// folder for the life of one object.
//
//   tests::TempDir dir;
//   PathsIn paths(dir.Path());   // node name, MTU file and Azure state inside dir

#include "cni-plugin/internal/pkg/utils/utils.h"

#include <filesystem>

namespace nerova::cni_plugin::utils {

class PathsIn {
 public:
  explicit PathsIn(const std::filesystem::path& dir) : saved_(Paths()) {
    FixedPaths paths = saved_;
    paths.nodenameFile = (dir / "nodename").string();
    paths.mtuFile = (dir / "mtu").string();
    paths.azureStateDir = (dir / "azure/networks/").string();
    SetPathsForTest(paths);
  }
  ~PathsIn() { SetPathsForTest(saved_); }
  PathsIn(const PathsIn&) = delete;
  PathsIn& operator=(const PathsIn&) = delete;

 private:
  FixedPaths saved_;
};

}  // namespace nerova::cni_plugin::utils
