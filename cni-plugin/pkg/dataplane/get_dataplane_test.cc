/*
 * Runs one table of "dataplane_options" texts through ParseNetConf and GetDataplane, then checks
 * either the error text or the concrete type behind the returned pointer. The HNS cases need the
 * simulated host root in the process environment before the first call.
 */
#include "cni-plugin/pkg/dataplane/get_dataplane.h"

#include "cni-plugin/pkg/dataplane/grpc/grpc_dataplane.h"
#include "cni-plugin/pkg/dataplane/windows/windows_dataplane.h"
#include "platform/os/env.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::cni_plugin::dataplane {
namespace {

TEST(GetDataplane, ChoosesByTheConfiguredType) {
  struct Case {
    const char* options;  // the "dataplane_options" member, or null
    const char* error;    // null: a gRPC dataplane, or the HNS one when windows is set
    bool windows = false;
  };
  // The HNS dataplane opens the simulated host the environment names.
  tests::TempDir simRoot;
  // This has to precede the loop, because the HNS rows build their dataplane from the environment
  // as GetDataplane runs.
  ASSERT_TRUE(platform::os::ProcessEnv().Set("NEROVA_SIM_ROOT", simRoot.Path().string()));
  const Case cases[] = {
      {nullptr, nullptr, true},
      {R"({"socket":"unix:/run/x"})", nullptr, true},
      {R"({"type":"grpc","socket":"unix:/run/x","a":"b","n":1,"o":{}})", nullptr},
      {R"({"type":"grpc"})", "GRPC dataplane socket not configured"},
      {R"({"type":"grpc","socket":7})", "GRPC dataplane socket not configured"},
      {R"({"type":"vpp","socket":"unix:/run/x"})", "invalid dataplane type: vpp"},
      {R"({"type":"GRPC","socket":"unix:/run/x"})", "invalid dataplane type: GRPC"},
      {R"({"type":5})", "invalid dataplane type: 5"},
  };
  for (const Case& c : cases) {
    // A null options text leaves the whole member out, which is a different input from an object
    // without "type"; both are expected to give the HNS dataplane.
    const std::string text = std::string(R"({"name":"net1","type":"nerova")") +
                             (c.options ? std::string(R"(,"dataplane_options":)") + c.options : "") + "}";
    auto conf = types::ParseNetConf(text);
    ASSERT_TRUE(conf) << text << ": " << conf.error();
    Result<DataplanePtr> dp = GetDataplane(*conf, platform::log::WithField("t", 1));
    if (c.error != nullptr) {
      ASSERT_FALSE(dp) << text;
      EXPECT_EQ(dp.error().Message(), c.error) << text;
      continue;
    }
    ASSERT_TRUE(dp) << text << ": " << dp.error();
    if (c.windows) {
      EXPECT_NE(dynamic_cast<const windows::WindowsDataplane*>(dp->get()), nullptr) << text;
      continue;
    }
    const auto* grpc = dynamic_cast<const grpc::GrpcDataplane*>(dp->get());
    ASSERT_NE(grpc, nullptr);
    EXPECT_EQ(grpc->Socket(), "unix:/run/x");
    // The row's "n":1 and "o":{} are missing here because NewGrpcDataplane keeps string values
    // only, while "type" and "socket" stay among the options.
    EXPECT_EQ(grpc->Options(),
              (std::map<std::string, std::string>{{"a", "b"}, {"socket", "unix:/run/x"}, {"type", "grpc"}}));
  }
}

}  // namespace
}  // namespace nerova::cni_plugin::dataplane
