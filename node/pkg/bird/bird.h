#pragma once
// node/pkg/bird/bird.h: the client of the routing daemon's control socket.
//
//   IPFamily              "4" (BIRD) or "6" (BIRD6): the socket suffix and the address separator
//   SocketPaths           the two places a family's control socket may be
//   ErrorSocketConnection neither socket could be reached (callers test for this type)
//   Interface             a populator: fills its part of a NerovaNodeStatus, or prints it
//   BirdInfo, BirdBGPPeers, BirdRoutes   the agent, BGP and routes populators of one family
//   PopulatorRegistry     family -> class -> populator, always holding all six
//   GetPeers, GRInProgress               the health checks' two questions
//
//   PopulatorRegistry registry = NewPopulatorRegistry();
//   api::NerovaNodeStatus status = ...;
//   NEROVA_CHECK(registry.at("4").at("BGP")->Populate(status));
//   registry.at("6").at("Routes")->Show(std::cout);
//
// Each read opens its own connection (first "<primary>bird<suffix>.ctl", then the fallback
// folder), writes one query, reads the coded reply lines with a 2 s deadline per line (a line
// over 64 KiB fails the read) and closes the connection on every way out. Populators may run
// on several threads at once.

#include "api/node_status.h"
#include "lib/std/errors/errors.h"

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::node::bird {

/// An IP family of the routing daemon: "4" or "6".
class IPFamily {
 public:
  /// The family of text; any other text than "4" or "6" is a Panic "Unknown IPFamily".
  static IPFamily Of(std::string_view text);
  static IPFamily V4() { return IPFamily("4"); }
  static IPFamily V6() { return IPFamily("6"); }

  const std::string& String() const { return text_; }
  /// "" for "4", "6" for "6".
  std::string_view BirdSuffix() const;
  /// "." for "4", ":" for "6".
  std::string_view Separator() const;

  friend bool operator==(const IPFamily&, const IPFamily&) = default;
  friend bool operator<(const IPFamily& a, const IPFamily& b) { return a.text_ < b.text_; }

 private:
  explicit IPFamily(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

/// The folders holding the control sockets; the socket of a family is
/// <folder>"bird"<suffix>".ctl".
struct SocketPaths {
  std::string primaryDir = "/var/run/nerova/";
  std::string fallbackDir = "/var/run/bird/";

  std::string Primary(const IPFamily& family) const;
  std::string Fallback(const IPFamily& family) const;
};

/// The folders of the node's fixed paths (node/pkg/state).
SocketPaths DefaultSocketPaths();

/// Neither control socket of a family could be reached.
class ErrorSocketConnection : public errors::ErrorInfo {
 public:
  ErrorSocketConnection(Error err, IPFamily family) : err_(std::move(err)), family_(std::move(family)) {}
  /// "Error querying BIRD: unable to connect to BIRDv<family> socket: <failure>"
  std::string Message() const override;
  std::span<const Error> Unwrap() const override { return {&err_, 1}; }
  const Error& Err() const { return err_; }
  const IPFamily& Family() const { return family_; }

 private:
  Error err_;
  IPFamily family_;
};

/// A populator: one part of a node status resource for one family.
class Interface {
 public:
  virtual ~Interface() = default;
  /// Fills this populator's fields of status; an unreachable daemon is written as not ready or
  /// empty and succeeds.
  virtual Result<void> Populate(api::NerovaNodeStatus& status) const = 0;
  /// Prints this part as a titled box table, or its error line.
  virtual void Show(std::ostream& out) const = 0;
};

/// The agent part: the daemon's state, version, router ID and times.
class BirdInfo : public Interface {
 public:
  BirdInfo(IPFamily ipv, SocketPaths paths) : ipv_(std::move(ipv)), paths_(std::move(paths)) {}
  Result<void> Populate(api::NerovaNodeStatus& status) const override;
  void Show(std::ostream& out) const override;

 private:
  IPFamily ipv_;
  SocketPaths paths_;
};

/// The BGP part: the family's peers and their counts.
class BirdBGPPeers : public Interface {
 public:
  BirdBGPPeers(IPFamily ipv, SocketPaths paths) : ipv_(std::move(ipv)), paths_(std::move(paths)) {}
  Result<void> Populate(api::NerovaNodeStatus& status) const override;
  void Show(std::ostream& out) const override;

 private:
  IPFamily ipv_;
  SocketPaths paths_;
};

/// The routes part: the family's routes, FIB and RIB.
class BirdRoutes : public Interface {
 public:
  BirdRoutes(IPFamily ipv, SocketPaths paths) : ipv_(std::move(ipv)), paths_(std::move(paths)) {}
  Result<void> Populate(api::NerovaNodeStatus& status) const override;
  void Show(std::ostream& out) const override;

 private:
  IPFamily ipv_;
  SocketPaths paths_;
};

/// Family text -> class ("Agent", "BGP", "Routes") -> populator.
using PopulatorRegistry = std::map<std::string, std::map<api::NodeStatusClassType, std::shared_ptr<const Interface>>>;

/// The registry of both families and all three classes over paths.
PopulatorRegistry NewPopulatorRegistry(const SocketPaths& paths = DefaultSocketPaths());

/// A BGP peer as the health checks see it.
struct BGPPeer {
  std::string PeerIP;
  std::string PeerType;
  std::string State;
  std::string Since;
  std::string BGPState;
  std::string Info;
  friend bool operator==(const BGPPeer&, const BGPPeer&) = default;
};

/// The BGP peers of "show protocols" (family "6", or IPv4 for any other text).
Result<std::vector<BGPPeer>> GetPeers(std::string_view family, const SocketPaths& paths = DefaultSocketPaths());
/// Whether the daemon reports a graceful restart in progress (reply code 0024).
Result<bool> GRInProgress(std::string_view family, const SocketPaths& paths = DefaultSocketPaths());

/// The session type word and peer address of a BGP protocol name ("Mesh_10_0_0_2" -> Mesh,
/// 10.0.0.2); a trailing "_port_<digits>" is not part of the address.
struct SessionName {
  std::string type;
  std::string peerIP;
};
Result<SessionName> SessionNameToTypeAndPeerIP(std::string_view separator, std::string_view name);

/// A box table: a border, the upper-cased header, a separator, the rows, a border; each cell
/// padded with one blank and left-aligned in a column as wide as its widest cell.
std::string RenderBoxTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace nerova::node::bird
