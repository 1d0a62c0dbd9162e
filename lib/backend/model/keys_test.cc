// The configuration, BGP, IPAM and pool keys: paths, text forms, value types and decoding.
#include "lib/backend/model/keys.h"

#include "lib/backend/model/block.h"
#include "lib/backend/model/ipam.h"
#include "lib/backend/model/key_testing.h"
#include "lib/backend/model/values.h"
#include "lib/errors/errors.h"
#include "lib/net/ip.h"
#include "platform/log/faulty_writer.h"

#include <absl/container/flat_hash_map.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerova::backend::model {
namespace {

// One row of the table. The first three key fields feed the checks every row gets, while path and
// missing are alternatives: a row uses one or the other.
struct KeyCase {
  std::string_view name;
  Key key;
  std::string path;        // also the delete path
  std::string text;
  ValueType type;
  // With nullopt both paths must be built and equal path. A set value, even an empty one, means
  // both must fail with that name, and path is then not compared.
  std::optional<std::string> missing = std::nullopt;  // the insufficient-identifiers name
};

// Every key type: its stored and delete path (or the missing identifier), its text form and
// its value type, including masking, family digits, the peer port rule and check order.
TEST(Keys, PathsTextsAndValueTypes) {
  const ValueType raw = ValueType::RawString();
  const ValueType peer = ValueType::Of<BGPPeer>();
  const ValueType block = ValueType::Of<AllocationBlock>();
  const ValueType affinity = ValueType::Of<BlockAffinity>();
  const ValueType pool = ValueType::Of<IPPool>();
  // A default prefix is not valid: it prints as "invalid Prefix", and a key that holds it has no
  // path.
  const net::Prefix zero;
  const KeyCase cases[] = {
      {"ready", ReadyFlagKey{}, "/nerova/v1/Ready", "ReadyFlagKey()", ValueType::RawBool()},
      {"global config", GlobalConfigKey{"LogSeverity"}, "/nerova/v1/config/LogSeverity",
       "GlobalTovakConfig(name=LogSeverity)", raw},
      {"global config unescaped", GlobalConfigKey{"a/b%c"}, "/nerova/v1/config/a/b%c",
       "GlobalTovakConfig(name=a/b%c)", raw},
      {"global config no name", GlobalConfigKey{}, "", "GlobalTovakConfig(name=)", raw, "name"},
      {"host config", HostConfigKey{"node1", "LogSeverity"}, "/nerova/v1/host/node1/config/LogSeverity",
       "HostConfig(node=node1,name=LogSeverity)", raw},
      {"host config name first", HostConfigKey{}, "", "HostConfig(node=,name=)", raw, "name"},
      {"host config no node", HostConfigKey{"", "x"}, "", "HostConfig(node=,name=x)", raw, "node"},
      {"global bgp config", GlobalBGPConfigKey{"as_num"}, "/nerova/bgp/v1/global/as_num",
       "GlobalBGPConfig(name=as_num)", raw},
      {"global bgp config no name", GlobalBGPConfigKey{}, "", "GlobalBGPConfig(name=)", raw, "name"},
      {"node bgp config", NodeBGPConfigKey{"node1", "ip_addr_v4"}, "/nerova/bgp/v1/host/node1/ip_addr_v4",
       "HostBGPConfig(node=node1; name=ip_addr_v4)", raw},
      {"node bgp config node first", NodeBGPConfigKey{}, "", "HostBGPConfig(node=; name=)", raw, "node"},
      {"node bgp config no name", NodeBGPConfigKey{"node1", ""}, "", "HostBGPConfig(node=node1; name=)", raw,
       "name"},
      {"global peer v4", GlobalBGPPeerKey{V4(10, 0, 0, 1), 0}, "/nerova/bgp/v1/global/peer_v4/10.0.0.1",
       "BGPPeer(global, ip=10.0.0.1, port=0)", peer},
      {"global peer port 0", GlobalBGPPeerKey{V6("fd00::1"), 0}, "/nerova/bgp/v1/global/peer_v6/fd00::1",
       "BGPPeer(global, ip=fd00::1, port=0)", peer},
      {"global peer port 179", GlobalBGPPeerKey{V6("fd00::1"), 179}, "/nerova/bgp/v1/global/peer_v6/fd00::1",
       "BGPPeer(global, ip=fd00::1, port=179)", peer},
      {"global peer port 1790", GlobalBGPPeerKey{V6("fd00::1"), 1790},
       "/nerova/bgp/v1/global/peer_v6/fd00::1-1790", "BGPPeer(global, ip=fd00::1, port=1790)", peer},
      {"global peer mapped", GlobalBGPPeerKey{V6("::ffff:10.0.0.1"), 0},
       "/nerova/bgp/v1/global/peer_v6/::ffff:10.0.0.1", "BGPPeer(global, ip=::ffff:10.0.0.1, port=0)", peer},
      {"global peer no address", GlobalBGPPeerKey{}, "", "BGPPeer(global, ip=invalid IP, port=0)", peer, "peerIP"},
      {"node peer", NodeBGPPeerKey{"node1", V4(10, 0, 0, 1), 1179}, "/nerova/bgp/v1/host/node1/peer_v4/10.0.0.1-1179",
       "BGPPeer(node=node1, ip=10.0.0.1, port=1179)", peer},
      {"node peer address first", NodeBGPPeerKey{}, "", "BGPPeer(node=, ip=invalid IP, port=0)", peer, "peerIP"},
      {"node peer no node", NodeBGPPeerKey{"", V4(10, 0, 0, 1), 0}, "", "BGPPeer(node=, ip=10.0.0.1, port=0)", peer,
       "node"},
      {"block masked", BlockKey{net::Prefix(V4(10, 65, 0, 5), 26)}, "/nerova/ipam/v2/assignment/ipv4/block/10.65.0.0-26",
       "BlockKey(cidr=10.65.0.5/26)", block},
      {"block v6", BlockKey{net::Prefix(V6("fd00::"), 122)}, "/nerova/ipam/v2/assignment/ipv6/block/fd00::-122",
       "BlockKey(cidr=fd00::/122)", block},
      {"block zero", BlockKey{zero}, "", "BlockKey(cidr=invalid Prefix)", block, ""},
      {"block over-long prefix", BlockKey{net::Prefix(V4(10, 0, 0, 0), 40)}, "", "BlockKey(cidr=invalid Prefix)",
       block, ""},
      {"affinity default type", BlockAffinityKey{net::Prefix(V4(10, 65, 0, 0), 26), "node1", ""},
       "/nerova/ipam/v2/host/node1/ipv4/block/10.65.0.0-26",
       "BlockAffinityKey(cidr=10.65.0.0/26, host=node1, affinityType=)", affinity},
      {"affinity virtual", BlockAffinityKey{net::Prefix(V6("fd00::7"), 122), "vm1", "virtual"},
       "/nerova/ipam/v2/virtual/vm1/ipv6/block/fd00::-122",
       "BlockAffinityKey(cidr=fd00::7/122, host=vm1, affinityType=virtual)", affinity},
      {"affinity no host", BlockAffinityKey{net::Prefix(V4(10, 65, 0, 0), 26), "", "host"}, "",
       "BlockAffinityKey(cidr=10.65.0.0/26, host=, affinityType=host)", affinity, ""},
      {"affinity zero cidr", BlockAffinityKey{zero, "node1", ""}, "",
       "BlockAffinityKey(cidr=invalid Prefix, host=node1, affinityType=)", affinity, ""},
      {"ipam config", IPAMConfigKey{}, "/nerova/ipam/v2/config", "IPAMConfigKey()", ValueType::Of<IPAMConfig>()},
      {"handle", IPAMHandleKey{"k8s-pod-network.abc"}, "/nerova/ipam/v2/handle/k8s-pod-network.abc",
       "IPAMHandleKey(id=k8s-pod-network.abc)", ValueType::Of<IPAMHandle>()},
      {"handle no id", IPAMHandleKey{}, "", "IPAMHandleKey(id=)", ValueType::Of<IPAMHandle>(), ""},
      {"ipam host", IPAMHostKey{"h1"}, "/nerova/ipam/v2/host/h1", "IPAMHostKey(host=h1)", ValueType::Of<IPAMHost>()},
      {"ipam host none", IPAMHostKey{}, "", "IPAMHostKey(host=)", ValueType::Of<IPAMHost>(), "host"},
      {"pool masked", IPPoolKey{net::Prefix(V4(10, 1, 2, 3), 24)}, "/nerova/v1/ipam/v4/pool/10.1.2.0-24",
       "IPPool(cidr=10.1.2.3/24)", pool},
      {"pool mapped", IPPoolKey{net::Prefix(V6("::ffff:10.1.2.0"), 120)}, "/nerova/v1/ipam/v6/pool/::ffff:10.1.2.0-120",
       "IPPool(cidr=::ffff:10.1.2.0/120)", pool},
      {"pool zero", IPPoolKey{zero}, "", "IPPool(cidr=invalid Prefix)", pool, "cidr"},
  };
  for (const KeyCase& c : cases) {
    // The row's name goes into each failure message below, as the assertions are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    // Text and value type come before the split on missing, because they have to work for
    // incomplete keys too: log lines and decoding use them whether or not the key has a path.
    EXPECT_EQ(c.key.String(), c.text);
    EXPECT_EQ(c.key.GetValueType().value(), c.type);
    // No key in this table has parent directories to clean up after a delete, and asking an
    // incomplete key for them is not an error.
    EXPECT_TRUE(c.key.DefaultDeleteParentPaths().value().empty());
    auto path = KeyToDefaultPath(c.key);
    auto deletePath = KeyToDefaultDeletePath(c.key);
    if (!c.missing) {
      // ASSERT and not EXPECT, since both results are dereferenced next. A failure here ends the
      // test, so the later rows are not run.
      ASSERT_TRUE(path) << path.error();
      ASSERT_TRUE(deletePath) << deletePath.error();
      EXPECT_EQ(*path, c.path);
      EXPECT_EQ(*deletePath, c.path);
      // Leaves before the checks below, which dereference missing and would have nothing to read
      // in this row.
      continue;
    }
    // The store path and the delete path have to fail alike, naming the same identifier.
    ExpectMissingIdentifier(path, *c.missing);
    ExpectMissingIdentifier(deletePath, *c.missing);
  }
}

// The list roots of blocks, block affinities and handles.
TEST(Keys, ListOptionRoots) {
  // A root is as long as the options allow. Version 0 stops ahead of the family directory, so the
  // root covers IPv4 and IPv6 blocks alike; version 6 adds "ipv6/".
  EXPECT_EQ(BlockListOptions{}.DefaultPathRoot(), "/nerova/ipam/v2/assignment/");
  EXPECT_EQ(BlockListOptions{6}.DefaultPathRoot(), "/nerova/ipam/v2/assignment/ipv6/");
  EXPECT_EQ(BlockAffinityListOptions{}.DefaultPathRoot(), "/nerova/ipam/v2/host/");
  // The affinity type takes the place of the "host" directory, just as it does in the key's own
  // path; an empty type falls back to "host".
  EXPECT_EQ((BlockAffinityListOptions{"", "virtual", 4}.DefaultPathRoot()), "/nerova/ipam/v2/virtual/")
      << "a version without a host adds nothing";
  // With a host set the root has no closing slash, with or without a version. The whole string is
  // compared, so a slash added or dropped fails here.
  EXPECT_EQ((BlockAffinityListOptions{"h1", "", 0}.DefaultPathRoot()), "/nerova/ipam/v2/host/h1");
  EXPECT_EQ((BlockAffinityListOptions{"h1", "", 4}.DefaultPathRoot()), "/nerova/ipam/v2/host/h1/ipv4/block");
  EXPECT_EQ(IPAMHandleListOptions{}.DefaultPathRoot(), "/nerova/ipam/v2/handle/");
}

// The plain decoders: the ready flag's exact "true" and texts kept byte for byte.
TEST(Keys, DecodesPlainValues) {
  // Only the exact lowercase word gives true. Other bytes, no bytes included, decode to false and
  // are not an error.
  const struct {
    std::string_view bytes;
    bool ready;
  } flags[] = {{"true", true}, {"True", false}, {"1", false}, {"", false}};
  for (const auto& f : flags) {
    auto value = ReadyFlagKey{}.ParseValue(f.bytes);
    ASSERT_TRUE(value);
    // Get gives null when the value holds another type, so this has to pass before the dereference
    // on the next statement.
    ASSERT_NE(value->Get<bool>(), nullptr) << f.bytes;
    EXPECT_EQ(*value->Get<bool>(), f.ready) << f.bytes;
  }
  const Key rawKeys[] = {GlobalConfigKey{"a"}, HostConfigKey{"n", "a"}, GlobalBGPConfigKey{"a"},
                         NodeBGPConfigKey{"n", "a"}};
  for (const Key& key : rawKeys) {
    // No bytes, JSON with blanks around it, and a byte that is not valid UTF-8. Trimming, JSON
    // decoding or text repair in the decoder would each change one of them.
    for (std::string_view bytes : {std::string_view(""), std::string_view(" {\"x\": 1}\n"), std::string_view("\xff")}) {
      // This goes through the free function on the type-erased Key, where the flag test above
      // calls the concrete key's member.
      auto value = ParseValue(key, bytes);
      ASSERT_TRUE(value) << key.String();
      ASSERT_NE(value->Get<std::string>(), nullptr) << key.String();
      EXPECT_EQ(*value->Get<std::string>(), bytes) << key.String();
    }
  }
}

// JSON records decode into the key's value type; a block affinity from no bytes is a fresh
// record; bytes that do not decode give an error and a warning.
TEST(Keys, DecodesRecords) {
  // Zero bytes are not valid JSON, so success here depends on the decoder treating the empty value
  // apart from the rest.
  auto affinity = BlockAffinityKey{net::Prefix(V4(10, 0, 0, 0), 26), "node1", ""}.ParseValue("");
  ASSERT_TRUE(affinity) << affinity.error();
  ASSERT_NE(affinity->Get<BlockAffinity>(), nullptr);
  EXPECT_EQ(*affinity->Get<BlockAffinity>(), BlockAffinity{});

  // A key without fields is enough for decoding: the record type follows from the key's type, not
  // from its contents. The pool and block cases below rely on this too.
  auto confirmed = BlockAffinityKey{}.ParseValue(R"({"state":"confirmed","deleted":true})");
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_TRUE(confirmed->Get<BlockAffinity>()->deleted);

  // The AS number is written as a JSON string here, and the record still has to decode.
  auto peer = GlobalBGPPeerKey{V4(10, 0, 0, 1), 0}.ParseValue(R"({"ip":"10.0.0.1","as_num":"64512"})");
  ASSERT_TRUE(peer) << peer.error();
  ASSERT_NE(peer->Get<BGPPeer>(), nullptr);
  EXPECT_EQ(peer->Get<BGPPeer>()->peerIP, net::MustParseIP("10.0.0.1"));

  auto pool = IPPoolKey{}.ParseValue(R"({"cidr":"10.1.0.0/16","masquerade":true,"ipam":true})");
  ASSERT_TRUE(pool) << pool.error();
  ASSERT_NE(pool->Get<IPPool>(), nullptr);
  EXPECT_TRUE(pool->Get<IPPool>()->masquerade);

  auto block = BlockKey{}.ParseValue(R"({"cidr":"10.0.0.0/26","affinity":"host:node1"})");
  ASSERT_TRUE(block) << block.error();
  ASSERT_NE(block->Get<AllocationBlock>(), nullptr);
  // Host() gives the part after "host:", so "host:node1" yields "node1".
  EXPECT_EQ(block->Get<AllocationBlock>()->Host(), "node1");

  // These three check the decoded type only. The pointer is compared within the statement that
  // made the value and is not kept beyond it.
  EXPECT_NE(IPAMHostKey{"h1"}.ParseValue("{}")->Get<IPAMHost>(), nullptr);
  EXPECT_NE(IPAMHandleKey{"h"}.ParseValue(R"({"block":{"10.0.0.0/26":1}})")->Get<IPAMHandle>(), nullptr);
  EXPECT_NE(IPAMConfigKey{}.ParseValue(R"({"strict_affinity":true})")->Get<IPAMConfig>(), nullptr);

  // The capture is set up ahead of the failing parse so that the warning lands in it.
  platform::log::LogCapture capture;
  // The JSON is well formed, but masquerade is a bool in IPPool and the text "yes" does not fit
  // it.
  auto bad = IPPoolKey{net::Prefix(V4(10, 1, 0, 0), 16)}.ParseValue(R"({"masquerade":"yes"})");
  EXPECT_FALSE(bad);
  const std::string lines = capture.Lines();
  EXPECT_NE(lines.find("level=warning"), std::string::npos) << lines;
  // The warning names the key by its text form, so a change to String() for pools shows up here as
  // well.
  EXPECT_NE(lines.find("Failed to unmarshal IPPool(cidr=10.1.0.0/16)"), std::string::npos) << lines;
  // Truncated JSON fails even for an affinity: the fresh record is given for no bytes, not for bad
  // ones.
  EXPECT_FALSE(BlockAffinityKey{}.ParseValue("{"));
}

// Keys of this family serve as hash-map keys, by type and fields.
TEST(Keys, UsableAsHashMapKeys) {
  absl::flat_hash_map<Key, int> seen;
  // The same prefix under two key types must make two entries, so the type has to take part in
  // equality.
  seen[BlockKey{net::Prefix(V4(10, 0, 0, 0), 26)}] = 1;
  seen[IPPoolKey{net::Prefix(V4(10, 0, 0, 0), 26)}] = 2;
  // Ports 179 and 0 are separate keys in memory although the path leaves out both, as the two
  // fd00::1 rows of the path table show.
  seen[GlobalBGPPeerKey{V4(10, 0, 0, 1), 179}] = 3;
  seen[GlobalBGPPeerKey{V4(10, 0, 0, 1), 0}] = 4;
  // These two have no fields, so the type alone tells them apart.
  seen[ReadyFlagKey{}] = 5;
  seen[IPAMConfigKey{}] = 6;
  EXPECT_EQ(seen.size(), 6u) << "same fields in another key type, or another port, is another key";
  EXPECT_EQ(seen.at(BlockKey{net::Prefix(V4(10, 0, 0, 0), 26)}), 1);
  EXPECT_EQ(seen.at(GlobalBGPPeerKey{V4(10, 0, 0, 1), 0}), 4);
  EXPECT_EQ(seen.at(ReadyFlagKey{}), 5);
  EXPECT_EQ(seen.count(BlockKey{net::Prefix(V4(10, 0, 0, 1), 26)}), 0u) << "keys compare as held, not masked";
}

}  // namespace
}  // namespace nerova::backend::model
