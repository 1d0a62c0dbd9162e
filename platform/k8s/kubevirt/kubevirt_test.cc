/*
 * Builds fully populated migration, instance and machine records and checks their JSON in three
 * ways: against the output of matching Go structures, against literal text for two empty records,
 * and by decoding it back to an equal value. The builders are layered: the migration and the
 * instance share one migration state, and the instance and the machine template share one instance
 * spec, so a change to a shared builder alters several cases at once. The last test goes the other
 * way and decodes JSON holding more members than it looks at.
 */
#include "platform/k8s/kubevirt/kubevirt.h"

#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::kubevirt {
namespace {

namespace json = stdx::json;

// Makes owned strings from the constants, because TypeMeta is filled with std::string values while
// kind arrives as a view.
meta::TypeMeta Type(std::string_view kind) {
  return {.kind = std::string(kind), .apiVersion = std::string(kGroupVersion)};
}

// Sets completed, failed and abortRequested together, which is no realistic outcome but gives each
// flag a non-default value to carry through encoding and decoding.
VirtualMachineInstanceMigrationState FullState() {
  return {.startTimestamp = meta::Time::FromUnix(1700000000),
          .endTimestamp = meta::Time::FromUnix(1700000060),
          .sourceNode = "node-1",
          .targetNode = "node-2",
          .targetNodeAddress = "192.168.1.11",
          .targetPod = "virt-launcher-vm1-b",
          .sourcePod = "virt-launcher-vm1-a",
          .completed = true,
          .failed = true,
          .abortRequested = true,
          .migrationUid = "m-1"};
}

// The phase says running while the shared state is already completed and failed; that is harmless
// here because these tests look only at the JSON form, not at whether the fields agree.
VirtualMachineInstanceMigration FullMigration() {
  return {.typeMeta = Type(kVirtualMachineInstanceMigrationKind),
          .metadata = {.name = "mig-1",
                       .namespaceName = "vms",
                       .uid = "u1",
                       .resourceVersion = "8",
                       .labels = {{"l", "v"}},
                       .annotations = {{"a", "b"}}},
          .spec = {.vmiName = "vm1"},
          .status = {.phase = std::string(kMigrationRunning), .migrationState = FullState()}};
}

// The first network has a pod source and the second has none, so a single list covers both the set
// and the unset form.
VirtualMachineInstanceSpec FullInstanceSpec() {
  return {.nodeSelector = {{"kubernetes.io/os", "linux"}},
          .hostname = "vm1",
          .subdomain = "vms",
          .networks = {
              {.name = "default", .pod = PodNetwork{.vmNetworkCIDR = "10.0.2.0/24", .vmIPv6NetworkCIDR = "fd10::/64"}},
              {.name = "secondary"}}};
}

VirtualMachineInstance FullInstance() {
  return {.typeMeta = Type(kVirtualMachineInstanceKind),
          .metadata = {.name = "vm1", .namespaceName = "vms"},
          .spec = FullInstanceSpec(),
          .status = {.nodeName = "node-1",
                     .reason = "Migrating",
                     .phase = "Running",
                     .interfaces = {{.ipAddress = "10.0.0.7",
                                     .mac = "02:00:00:00:00:01",
                                     .name = "default",
                                     .ipAddresses = {"10.0.0.7", "fd00::7"},
                                     .interfaceName = "eth0"}},
                     .migrationState = FullState()}};
}

// The member is template_ because template is a C++ keyword; its JSON name has no underscore, as
// the empty form checked below shows.
VirtualMachine FullMachine() {
  return {.typeMeta = Type(kVirtualMachineKind),
          .metadata = {.name = "vm1", .namespaceName = "vms"},
          .spec = {.running = true,
                   .runStrategy = "Always",
                   .template_ = VirtualMachineInstanceTemplateSpec{.metadata = {.labels = {{"kubevirt.io/vm", "vm1"}}},
                                                                   .spec = FullInstanceSpec()}},
          .status = {.created = true, .ready = true, .printableStatus = "Running"}};
}

using tests::EncodeJsonOrFail;

// Works for records with a typeMeta member, whose kind labels a failure so that the three calls
// below can be told apart.
template <class T>
void ExpectReadsBack(const T& value) {
  SCOPED_TRACE(value.typeMeta.kind);
  tests::ExpectJsonReadsBack(value);
}

// Every kind and list, full and empty, encodes as Go encodes the same structures.
TEST(KubeVirtRecords, MatchGoEncoding) {
  NEROVA_REQUIRE_GO();
  // Each case pairs a type name with the JSON made here, and a name appears twice where both the
  // empty and the full value are compared.
  const std::vector<tests::GoJsonCase> cases = {
      {"VirtualMachineInstanceMigration", EncodeJsonOrFail(VirtualMachineInstanceMigration{})},
      {"VirtualMachineInstanceMigration", EncodeJsonOrFail(FullMigration())},
      {"VirtualMachineInstanceMigrationList", EncodeJsonOrFail(VirtualMachineInstanceMigrationList{})},
      {"VirtualMachineInstanceMigrationList",
       EncodeJsonOrFail(VirtualMachineInstanceMigrationList{
           .items = std::vector<VirtualMachineInstanceMigration>{FullMigration()}})},
      {"VirtualMachineInstance", EncodeJsonOrFail(VirtualMachineInstance{})},
      {"VirtualMachineInstance", EncodeJsonOrFail(FullInstance())},
      {"VirtualMachineInstanceList",
       EncodeJsonOrFail(VirtualMachineInstanceList{.items = std::vector<VirtualMachineInstance>{FullInstance()}})},
      {"VirtualMachine", EncodeJsonOrFail(VirtualMachine{})},
      {"VirtualMachine", EncodeJsonOrFail(FullMachine())},
      {"VirtualMachineList", EncodeJsonOrFail(VirtualMachineList{.items = std::vector<VirtualMachine>{FullMachine()}})},
  };
  // The second Go source is needed beside the first because the records embed the shared metadata
  // types.
  tests::ExpectGoWritesSameJson(
      {"platform/k8s/kubevirt/testdata/kubevirt_reference.go", "platform/k8s/meta/testdata/meta_types.go"}, cases);
}

// The empty forms, and full records read back equal.
TEST(KubeVirtRecords, EmptyFormsAndReadBack) {
  EXPECT_EQ(EncodeJsonOrFail(VirtualMachineInstanceMigration{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{},"status":{}})");
  // An unset template is written as null, whereas the unset running and runStrategy are left out
  // altogether.
  EXPECT_EQ(EncodeJsonOrFail(VirtualMachine{}),
            R"({"metadata":{"creationTimestamp":null},"spec":{"template":null},"status":{}})");
  ExpectReadsBack(FullMigration());
  ExpectReadsBack(FullInstance());
  ExpectReadsBack(FullMachine());
}

// A migration as a server sends it: the members read are found, others are skipped.
TEST(KubeVirtRecords, ReadsServedMigration) {
  // The extra members sit at three depths (spec, status and migrationState), so reading has to
  // tolerate them inside nested records too.
  auto m = json::Decode<VirtualMachineInstanceMigration>(
      R"({"apiVersion":"kubevirt.io/v1","kind":"VirtualMachineInstanceMigration",)"
      R"("metadata":{"name":"m","namespace":"vms","uid":"u"},"spec":{"vmiName":"vm1","addedNodeSelector":{"a":"b"}},)"
      R"("status":{"phase":"Scheduling","phaseTransitionTimestamps":[{"phase":"Pending"}],)"
      R"("migrationState":{"sourcePod":"virt-launcher-a","mode":"PreCopy"}}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->spec.vmiName, "vm1");
  EXPECT_EQ(m->status.phase, kMigrationScheduling);
  // This must be an ASSERT: the next line dereferences the optional, which is undefined when it is
  // absent.
  ASSERT_TRUE(m->status.migrationState.has_value());
  EXPECT_EQ(m->status.migrationState->sourcePod, "virt-launcher-a");
}

}  // namespace
}  // namespace nerova::platform::k8s::kubevirt
