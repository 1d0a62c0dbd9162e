// The VM handle ID: its plain form, the default network name and the digest past 128 bytes.

#include "lib/ipam/vmipam/vmipam.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::ipam::vmipam {
namespace {

TEST(CreateVMHandleID, PlainUpTo128BytesThenTheInstancesDigest) {
  EXPECT_EQ(CreateVMHandleID("net", "ns1", "vm-a"), "net.vmi.ns1.vm-a");
  EXPECT_EQ(CreateVMHandleID("", "ns1", "vm-a"), "k8s-pod-network.vmi.ns1.vm-a");
  // "net.vmi." and "ns." are 11 bytes: a name of 117 bytes makes 128, of 118 makes 129.
  const std::string name128(117, 'v');
  EXPECT_EQ(CreateVMHandleID("net", "ns", name128), "net.vmi.ns." + name128);
  EXPECT_EQ(CreateVMHandleID("net", "ns", name128).size(), 128u);
  const std::string name129(118, 'v');
  const std::string hashed = CreateVMHandleID("net", "ns", name129);
  // sha256 of "ns." followed by 118 "v", as sha256sum prints it.
  EXPECT_EQ(hashed, "net.vmi.2b58546e7ee67dccc15844e6e19570565f39ab98c3e8ff608dbf8f0e32cc2938");
  EXPECT_EQ(hashed.size(), 8u + 64u);
  EXPECT_NE(CreateVMHandleID("net", "ns", name129 + "w"), hashed);
}

}  // namespace
}  // namespace nerova::ipam::vmipam
