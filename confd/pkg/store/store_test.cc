// The BIRD records as templates see them: every field by name, in declaration order.

#include "confd/pkg/store/store.h"

#include "platform/gotemplate/template.h"

#include <gtest/gtest.h>

namespace nerova::confd::store {
namespace {

namespace gt = platform::gotemplate;

// A parse or execute error is recorded without ending the test, and a failed execution gives "",
// so the caller's own comparison normally fails as well and shows which template was involved.
std::string Render(std::string_view text, const gt::Value& data) {
  gt::Template t("bird.cfg");
  auto parsed = t.Parse(text);
  EXPECT_TRUE(parsed) << parsed.error();
  auto out = t.Execute(data);
  EXPECT_TRUE(out) << out.error();
  return out ? *out : "";
}

// The two peers differ on purpose in the values below: the first is a passive route reflector
// without a port, the second has a port and neither flag. A template that loops over them
// therefore takes each conditional both ways.
BirdBGPConfig Sample() {
  BirdBGPConfig c;
  c.nodeName = "node-1";
  c.nodeIP = "10.0.0.1";
  c.asNumber = "64512";
  c.routerID = "10.0.0.1";
  c.peers = {BirdBGPPeer{.name = "Mesh_10_0_0_2", .ip = "10.0.0.2", .asNumber = "64512", .type = "mesh",
                         .ttlSecurity = "off", .routeReflector = true, .rrClusterID = "1.0.0.1", .passive = true},
             BirdBGPPeer{.name = "Node_10_0_0_3", .ip = "10.0.0.3", .port = "179", .asNumber = "65001", .type = "node"}};
  c.filters = {{"f1", "filter text"}};
  c.communities = {CommunityRule{.cidr = "10.1.0.0/16", .addStatements = {"bgp_community.add((65001, 100));"}}};
  c.externalIPs = {"10.96.0.0/12"};
  c.setMetricForBGPRoutes = {"line1", "line2"};
  return c;
}

// Fields, nested peers and community rules, lists, the filter map and numbers render as Go's
// templates render the same records.
TEST(TemplateValue, FieldsByName) {
  auto config = std::make_shared<const BirdBGPConfig>(Sample());
  const gt::Value v = TemplateValue(config);
  // Sample never sets the route priority, so 1024 is the record's own default; 2 is the length of
  // the peer list.
  EXPECT_EQ(Render("{{.NodeName}} {{.NodeIP}} {{.ASNumber}} {{.NormalRoutePriority}} {{len .Peers}}", v),
            "node-1 10.0.0.1 64512 1024 2");
  // The first peer has no port, which leaves nothing between its second and third colon. The
  // second has both flags off, so only the closing semicolon follows "179:".
  EXPECT_EQ(Render("{{range .Peers}}{{.Name}}:{{.Type}}:{{.Port}}:{{if .RouteReflector}}rr {{.RRClusterID}}{{end}}"
                   "{{if .Passive}} passive{{end}};{{end}}",
                   v),
            "Mesh_10_0_0_2:mesh::rr 1.0.0.1 passive;Node_10_0_0_3:node:179:;");
  EXPECT_EQ(Render("{{range .Communities}}{{.CIDR}} {{range .AddStatements}}{{.}}{{end}}{{end}}", v),
            "10.1.0.0/16 bgp_community.add((65001, 100));");
  EXPECT_EQ(Render("{{index .Filters \"f1\"}} {{range .SetMetricForBGPRoutes}}[{{.}}]{{end}} {{.ExternalIPs}}", v),
            "filter text [line1][line2] [10.96.0.0/12]");
  // Fields that Sample leaves unset still resolve by name: an empty text prints nothing and an
  // empty list prints as [].
  EXPECT_EQ(Render("{{.NodeIPv6}}|{{.LoadBalancerIPs}}|{{.WireguardPeerKernelFilter}}", v), "|[]|[]");
}

// The object lists every field in declaration order (how %v prints a record) and has no field
// outside the record.
TEST(TemplateValue, DeclarationOrder) {
  // The peer is copied into its own shared record, since the Sample() it comes from is gone after
  // this statement.
  const gt::Value peer = TemplateValue(std::make_shared<const BirdBGPPeer>(Sample().peers[1]));
  std::vector<std::string> names;
  for (const auto& f : peer.AsObject().Fields()) {
    names.push_back(f.first);
  }
  // The whole list is compared, so adding, renaming or moving a field of the record means changing
  // this list too.
  EXPECT_EQ(names, (std::vector<std::string>{"Name", "IP", "Port", "ASNumber", "LocalASNumber", "Type", "ImportFilter",
                                             "ExportFilter", "Password", "TTLSecurity", "RouteReflector",
                                             "RRClusterID", "SourceAddr", "NextHopSelf", "NextHopKeep", "AddPaths",
                                             "Passive", "GracefulRestart", "KeepaliveTime", "NumAllowLocalAs"}));
  EXPECT_FALSE(peer.AsObject().Field("name").has_value()) << "field names are case-sensitive";

  const gt::Value config = TemplateValue(std::make_shared<const BirdBGPConfig>(Sample()));
  const auto fields = config.AsObject().Fields();
  // This has to stop the test on a mismatch, because the lines below index into the list and take
  // its ends.
  ASSERT_EQ(fields.size(), 23u);
  EXPECT_EQ(fields.front().first, "NodeName");
  EXPECT_EQ(fields[5].first, "Peers");
  EXPECT_EQ(fields.back().first, "NormalRoutePriority");
  EXPECT_EQ(config.TypeName(), "store.BirdBGPConfig");
  // A null record becomes a nil value instead of an object with empty fields.
  EXPECT_TRUE(TemplateValue(std::shared_ptr<const BirdBGPConfig>()).IsNil());
}

}  // namespace
}  // namespace nerova::confd::store
