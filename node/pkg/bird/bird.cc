/*
 * Asks a BIRD daemon for its status, BGP peers and routes over a Unix control socket and turns the
 * text replies into node status fields, printed tables or health results. A query opens a
 * connection, writes a command and lets ReadReply hand classified lines to a handler, which
 * collects records until an end code. When a second command follows on the same connection, the
 * earlier reply has to be read to its end first. Populate and Show connect through GetBirdConn;
 * GetPeers and GRInProgress use HealthConn, which picks the socket by a different rule. Both ways
 * share the session name decoding and the peer type table.
 */
#include "node/pkg/bird/bird.h"

#include "lib/std/ascii/ascii.h"
#include "lib/std/errors/errno_error.h"
#include "lib/std/errors/panic.h"
#include "lib/std/gofmt/format.h"
#include "lib/std/regexp/regexp.h"
#include "node/pkg/state/state.h"
#include "platform/log/log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

namespace nerova::node::bird {
namespace {

namespace log = platform::log;
using stdx::gofmt::Errorf;
using stdx::gofmt::Sprintf;

// Longest line accepted, without its "\n": 65536 bytes pass, 65537 fail. It also bounds how far
// the buffer grows while no newline turns up.
constexpr size_t kMaxLineBytes = 64 * 1024;
// This is a budget per line, so a long reply that keeps flowing may take more than 2 s in total.
constexpr auto kReadDeadline = std::chrono::seconds(2);

// ---- Connection ---------------------------------------------------------------------------

// One open control connection; closed when it goes.
class BirdConn {
 public:
  // Takes ownership of a connected descriptor. The path is kept just to word error messages.
  BirdConn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // A copy would close the same descriptor a second time, and by then the number could belong to
  // another file.
  BirdConn(const BirdConn&) = delete;
  BirdConn& operator=(const BirdConn&) = delete;
  ~BirdConn() { ::close(fd_); }

  // send may take just part of the text, so the loop drops what was sent and goes on with the
  // rest. MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which
  // would by default end the process.
  Result<void> Write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::New(Sprintf("write unix ->%s: %s", path_, std::strerror(errno)));
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  // Starts the 2 s deadline of the next line.
  void ArmDeadline() { deadline_ = std::chrono::steady_clock::now() + kReadDeadline; }

  // The next line without its "\n" (and a "\r" before it); nullopt at the end of the stream.
  Result<std::optional<std::string>> ReadLine() {
    // Marks how much of the buffer is known to hold no newline, so after a further recv just the
    // new bytes are searched. It starts at 0 on a new call because one recv may have brought in
    // several lines, and the rest are still waiting in the buffer.
    size_t scanned = 0;
    while (true) {
      size_t nl = buffer_.find('\n', scanned);
      if (nl != std::string::npos) {
        // The newline can arrive in the same chunk that takes the line over the limit, so the
        // length is tested here as well as in the branch without a newline.
        if (nl > kMaxLineBytes) return TooLong();
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      scanned = buffer_.size();
      if (buffer_.size() > kMaxLineBytes) return TooLong();
      // A last line without a newline is still delivered. The call after that finds the buffer
      // empty and reports the end; eof_ stays set, so recv is not called again.
      if (eof_) {
        if (buffer_.empty()) return std::optional<std::string>();
        std::string line = std::move(buffer_);
        // A moved-from string has an unspecified value; clearing it makes sure the next call sees
        // the end of the stream.
        buffer_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(std::move(line));
      }
      // The time is looked at just when more bytes are needed, so lines already buffered are
      // returned even after the deadline. The cast cuts fractions off: 0.4 ms left becomes 0 and
      // counts as a timeout. ArmDeadline has to run before the first wait, as the initial
      // deadline_ is merely the clock's epoch.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::New(Sprintf("read unix ->%s: i/o timeout", path_));
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // Adding 1 makes up for the fraction cut off above: with 1500.7 ms left, poll waits 1501 ms
      // and does not wake just short of the deadline.
      int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0) {
        // Going round again works out the remaining time afresh, so signals cannot stretch the
        // wait.
        if (errno == EINTR) continue;
        return Error::New(Sprintf("read unix ->%s: %s", path_, std::strerror(errno)));
      }
      if (ready == 0) continue;  // the deadline check above ends the wait
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Error::New(Sprintf("read unix ->%s: %s", path_, std::strerror(errno)));
      }
      // A recv of 0 bytes means the peer closed its side. The loop runs once more so that a
      // leftover partial line still goes out.
      if (n == 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(n));
      }
    }
  }

 private:
  static Error TooLong() { return Error::New("bufio.Scanner: token too long"); }

  int fd_;
  std::string path_;
  std::string buffer_;
  bool eof_ = false;
  std::chrono::steady_clock::time_point deadline_{};
};

// Connects to a Unix stream socket. On success the BirdConn owns the descriptor; on failure
// nothing stays open.
Result<std::unique_ptr<BirdConn>> Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte free for the terminating NUL, which the zeroed addr supplies. On
  // Linux, where sun_path has 108 bytes, a path of 107 characters fits and one of 108 is refused.
  if (path.size() >= sizeof addr.sun_path) {
    return Error::New(Sprintf("dial unix %s: socket path too long", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(Sprintf("dial unix %s: %s", path, std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the reason for the failed connect is saved first.
    int err = errno;
    ::close(fd);
    return Error::New(Sprintf("dial unix %s: connect: %s", path, std::strerror(err)));
  }
  return std::make_unique<BirdConn>(fd, path);
}

// The populators' connection: the primary socket, then the fallback one.
Result<std::unique_ptr<BirdConn>> GetBirdConn(const IPFamily& family, const SocketPaths& paths) {
  // Any failure to connect leads on to the fallback, be it a missing file or a refused connection.
  auto conn = Dial(paths.Primary(family));
  if (conn) return conn;
  log::Debug("Failed to connect to BIRD socket in /var/run/nerova, trying /var/run/bird");
  conn = Dial(paths.Fallback(family));
  if (conn) return conn;
  // Carries the error of the fallback attempt; the primary's error is dropped. The error type
  // matters: the Populate methods look for it to tell a daemon that can't be reached from a reply
  // that could not be read.
  return Error::Make<ErrorSocketConnection>(std::move(conn).error(), family);
}

// ---- Reply lines ----------------------------------------------------------------------------

enum class LineKind { kCoded, kContinuation, kOther };

// The views point into the line ReadReply is holding, so a handler must copy whatever it wants to
// keep after it returns.
struct ReplyLine {
  LineKind kind;
  std::string_view code;  // the four digits of a coded line
  std::string_view text;  // the text after the code (or the leading blank)
  std::string_view whole;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A leading blank is tested first, then four digits. "1002-Mesh_10_0_0_1 BGP" gives code "1002"
// and text "Mesh_10_0_0_1 BGP": the text starts at index 5 to skip the separator, whatever
// character that is. A bare "0013" gives an empty text.
ReplyLine Classify(std::string_view line) {
  if (!line.empty() && line[0] == ' ') {
    return {LineKind::kContinuation, {}, line.substr(1), line};
  }
  if (line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && IsDigit(line[3])) {
    return {LineKind::kCoded, line.substr(0, 4), line.size() > 5 ? line.substr(5) : std::string_view(), line};
  }
  return {LineKind::kOther, {}, line, line};
}

// A handler's verdict on a line. After kStop the remaining lines stay unread, so a handler should
// stop on the reply's last line if the connection is to carry another command.
enum class Step { kGoOn, kStop };

// Reads reply lines, each within its 2 s deadline, handing each to handle until it stops, it
// fails or the stream ends.
Result<void> ReadReply(BirdConn& conn, const std::function<Result<Step>(const ReplyLine&)>& handle) {
  conn.ArmDeadline();
  while (true) {
    NEROVA_TRY(auto line, conn.ReadLine());
    // A stream that ends before the handler stops counts as success, and callers keep what they
    // had gathered by then.
    if (!line) return Ok();
    log::Debugf("Read: %s\n", *line);
    NEROVA_TRY(Step step, handle(Classify(*line)));
    if (step == Step::kStop) return Ok();
    // Set again after the handler has run, so the time spent handling a line is not taken from the
    // next one.
    conn.ArmDeadline();
  }
}

// text split on runs of white space.
std::vector<std::string_view> Fields(std::string_view text) {
  // The fields are views into text and live just as long as it does. "  a  b " gives "a" and "b".
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !absl::ascii_isspace(static_cast<unsigned char>(text[i]))) ++i;
    // Trailing white space leads to a last round with nothing in it; this test keeps that from
    // adding an empty field.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

// Compares words, so column padding makes no difference. The row parsers pick columns by position,
// such as index 3 for the state, so a table with other or reordered columns has to be turned down
// before a row is read.
Result<void> CheckHeader(std::string_view text) {
  static const std::vector<std::string_view> kWords = {"name", "proto", "table", "state", "since", "info"};
  if (Fields(text) != kWords) return Error::New("unknown BIRD table output format");
  return Ok();
}

// The "show protocols" summary: each protocol's text to onText, the table header checked;
// unexpected (a format with one %s) words the failure of any other line.
Result<void> ReadProtocols(BirdConn& conn, std::string_view unexpected,
                           const std::function<void(std::string_view)>& onText) {
  return ReadReply(conn, [&](const ReplyLine& line) -> Result<Step> {
    if (line.kind == LineKind::kCoded) {
      if (line.code == "0000") return Step::kStop;
      if (line.code == "0001") return Step::kGoOn;
      // The header arrives before the rows it describes, and a mismatch ends the reading with an
      // error.
      if (line.code == "2002") {
        NEROVA_CHECK(CheckHeader(line.text));
        return Step::kGoOn;
      }
    }
    // A row may carry code 1002 or start with a blank. Classify has already cut either prefix, so
    // onText sees the same shape in both cases.
    if (line.kind == LineKind::kContinuation || (line.kind == LineKind::kCoded && line.code == "1002")) {
      onText(line.text);
      return Step::kGoOn;
    }
    // The format is known just at run time, so its single argument is passed as an array.
    return Error::New(stdx::gofmt::VSprintf(unexpected, std::array{stdx::gofmt::MakeFormatArg(line.whole)}));
  });
}

// Restores the free text that Fields split up, with single blanks between words. When from is at
// or past the end the result is empty, as for a row of exactly six columns joined from 6.
std::string JoinFrom(const std::vector<std::string_view>& fields, size_t from) {
  std::string out;
  for (size_t i = from; i < fields.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += fields[i];
  }
  return out;
}

// ---- Tables ---------------------------------------------------------------------------------

struct PeerTypes {
  // Two wordings of one peer type: status goes into the node status, health into the results of
  // GetPeers.
  std::string_view status;
  std::string_view health;
};

// The keys are the words that start a session name, and SessionPattern lists the same three. A new
// type has to be added in both places, or its sessions are rejected.
const std::map<std::string, PeerTypes, std::less<>>& PeerTypeTable() {
  static const std::map<std::string, PeerTypes, std::less<>> kTable = {
      {"Global", {api::kBGPPeerTypeGlobalPeer, "global"}},
      {"Mesh", {api::kBGPPeerTypeNodeMesh, "node-to-node mesh"}},
      {"Node", {api::kBGPPeerTypeNodePeer, "node specific"}},
  };
  return kTable;
}

// Lets through just the states the API defines; other text, including a state that was never read,
// becomes an empty string.
std::string SessionState(std::string_view bgpState) {
  for (std::string_view s : api::kBGPSessionStates) {
    if (s == bgpState) return std::string(s);
  }
  return "";
}

// Splits "Mesh_10_0_0_1" into "Mesh" and "10_0_0_1". The second group needs at least one
// character, so "Mesh_" does not match.
const re2::RE2& SessionPattern() {
  static const stdx::regexp::Regexp kPattern = stdx::regexp::MustCompile("^(Global|Node|Mesh)_(.+)$");
  return *kPattern;
}

// Anchored at the end and in need of digits, so it takes "_port_179" off "10_0_0_1_port_179" and
// leaves names without a port alone.
const re2::RE2& PortSuffixPattern() {
  static const stdx::regexp::Regexp kPattern = stdx::regexp::MustCompile("_port_[0-9]+$");
  return *kPattern;
}

// The named groups of the leftmost match of re in text, or nothing when it does not match.
std::optional<std::map<std::string, std::string>> GetGroupValues(const re2::RE2& re, std::string_view text) {
  // Slot 0 holds the whole match, which is why there is one slot more than there are groups.
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(static_cast<size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, groups.data(),
                n + 1)) {
    return std::nullopt;
  }
  // The groups are views into text; they are copied so the result can outlive it.
  std::map<std::string, std::string> values;
  for (const auto& [name, index] : re.NamedCapturingGroups()) {
    values[name] = std::string(groups[static_cast<size_t>(index)].data(), groups[static_cast<size_t>(index)].size());
  }
  return values;
}

// ---- Status ---------------------------------------------------------------------------------

struct BirdStatus {
  // A value the reply does not mention stays empty, and ready stays false.
  bool ready = false;
  std::string version, routerID, serverTime, lastBootTime, lastReconfigTime;
};

// Sorts one line by its wording and stores what follows the known prefix; a line that fits no
// branch is ignored.
void UnmarshalStatus(std::string_view text, BirdStatus& status) {
  log::Debugf("Parsing line: %s", text);
  auto rest = [&](std::string_view prefix) -> std::optional<std::string> {
    if (text.starts_with(prefix)) return std::string(text.substr(prefix.size()));
    return std::nullopt;
  };
  // Tested before the version, so a line such as "BIRD v1.0 ready." sets ready and leaves the
  // version alone.
  if (text.find("BIRD") != std::string_view::npos && text.find("ready") != std::string_view::npos) {
    status.ready = true;
  } else if (text.starts_with("BIRD v")) {
    // Cuts "BIRD " but keeps the "v": "BIRD v1.0" gives "v1.0".
    status.version = std::string(text.substr(5));
  } else if (auto v = rest("Router ID is ")) {
    status.routerID = *v;
  } else if (auto v = rest("Current server time is ")) {
    status.serverTime = *v;
  } else if (auto v = rest("Last reboot on ")) {
    status.lastBootTime = *v;
  } else if (auto v = rest("Last reconfiguration on ")) {
    status.lastReconfigTime = *v;
  }
}

Result<BirdStatus> ReadBIRDStatus(BirdConn& conn, const IPFamily& family) {
  log::Debugf("Getting BIRD status for IPv%s", family.String());
  if (auto w = conn.Write("show status\n"); !w) {
    return Errorf("Error executing command: unable to write to BIRD socket: %s", w.error());
  }
  log::Debug("Reading output from BIRD");
  BirdStatus status;
  auto read = ReadReply(conn, [&](const ReplyLine& line) -> Result<Step> {
    // The end code. The text on this line is not parsed.
    if (line.kind == LineKind::kCoded && line.code == "0013") return Step::kStop;
    if (line.kind == LineKind::kContinuation ||
        (line.kind == LineKind::kCoded && (line.code == "0001" || line.code == "1000" || line.code == "1011"))) {
      UnmarshalStatus(line.text, status);
      return Step::kGoOn;
    }
    // An unknown line ends the reading but is no failure: the values gathered so far are returned.
    // GRInProgress is stricter and fails on a line it does not know.
    log::Warnf("unexpected output line from BIRD: %s", line.whole);
    return Step::kStop;
  });
  if (!read) return Errorf("Error executing command: %v", read.error());
  return status;
}

Result<BirdStatus> GetBirdStatus(const IPFamily& family, const SocketPaths& paths) {
  NEROVA_TRY(auto conn, GetBirdConn(family, paths));
  return ReadBIRDStatus(*conn, family);
}

// ---- Peers ----------------------------------------------------------------------------------

struct Peer {
  // UnmarshalPeer fills in what the summary row gives. peerIP and bgpState stay empty until
  // Complete has run.
  std::string session, peerIP, peerType, state, since, bgpState, info;
};

// Turns one summary row into a peer. An empty result means the row is skipped, not that the query
// failed, since the table also lists protocols other than BGP. "Mesh_10_0_0_1 BGP master up 12:00
// Established" gives type "Mesh", state "up", since "12:00" and an empty info.
std::optional<Peer> UnmarshalPeer(std::string_view text, const IPFamily& family) {
  log::Debugf("Parsing line: %s", text);
  auto fields = Fields(text);
  if (fields.size() < 6) {
    log::Debug("Not a valid line: fewer than 6 columns.");
    return std::nullopt;
  }
  if (fields[1] != "BGP") {
    log::Debugf("Not a valid line(%s): protocol is not BGP", text);
    return std::nullopt;
  }
  // Used to check the name and get the type. The address in it is not kept here, because Complete
  // takes the neighbour address from the detail reply. The raw name is kept, as Complete needs it
  // for its command.
  auto session = SessionNameToTypeAndPeerIP(family.Separator(), fields[0]);
  if (!session) {
    log::WithError(session.error()).Warnf("Not a valid line(%s)", text);
    return std::nullopt;
  }
  return Peer{.session = std::string(fields[0]),
              .peerType = session->type,
              .state = std::string(fields[3]),
              .since = std::string(fields[4]),
              .info = JoinFrom(fields, 6)};
}

// The detail query of one peer: its BGP state and neighbour address.
Result<void> Complete(BirdConn& conn, Peer& peer) {
  if (auto w = conn.Write(Sprintf("show protocols all %s\n", peer.session)); !w) {
    return Errorf("unable to write to BIRD socket: %s", w.error());
  }
  // Takes the label out and trims the rest: "  BGP state:   Established" gives "Established". Each
  // occurrence of the label is replaced by a blank, so the words on either side do not run
  // together.
  auto value = [](std::string_view whole, std::string_view label) {
    std::string out;
    size_t at = 0;
    while (true) {
      size_t found = whole.find(label, at);
      if (found == std::string_view::npos) break;
      out.append(whole.substr(at, found - at));
      out += ' ';
      at = found + label.size();
    }
    out.append(whole.substr(at));
    return std::string(stdx::ascii::StripWhitespace(out));
  };
  // Lines with neither label are passed over whatever their code, so a field whose label never
  // appears stays empty. Reading on to 0000 leaves the connection ready for the next peer's
  // command.
  return ReadReply(conn, [&](const ReplyLine& line) -> Result<Step> {
    if (line.kind == LineKind::kCoded && line.code == "0000") return Step::kStop;
    if (line.whole.find("BGP state:") != std::string_view::npos) {
      peer.bgpState = value(line.whole, "BGP state:");
    } else if (line.whole.find("Neighbor address:") != std::string_view::npos) {
      peer.peerIP = value(line.whole, "Neighbor address:");
    }
    return Step::kGoOn;
  });
}

Result<std::vector<Peer>> ReadBIRDPeers(BirdConn& conn, const IPFamily& family) {
  log::Debugf("Getting BGP peers for IPv%s", family.String());
  if (auto w = conn.Write("show protocols\n"); !w) {
    return Errorf("Error executing command: unable to write to BIRD socket: %s", w.error());
  }
  log::Debug("Reading output from BIRD for BGP peers summary");
  std::vector<Peer> peers;
  // The whole summary is read before a detail command is sent. Otherwise Complete would take the
  // remaining summary rows for its own reply.
  auto read = ReadProtocols(conn, "unexpected output line from BIRD: %s", [&](std::string_view text) {
    if (auto peer = UnmarshalPeer(text, family)) peers.push_back(std::move(*peer));
  });
  if (!read) return Errorf("Error executing command: %v", read.error());
  if (peers.empty()) {
    log::Debugf("No IPv%s peers found.\n", family.String());
    return peers;
  }
  log::Debug("Reading output for BGP peer details");
  // One command and one reply per peer, in turn. A single failure fails the whole list, so callers
  // never get peers with details missing because of a read error.
  for (Peer& peer : peers) {
    if (auto done = Complete(conn, peer); !done) return Errorf("Error executing command: %v", done.error());
  }
  return peers;
}

Result<std::vector<Peer>> GetBGPPeers(const IPFamily& family, const SocketPaths& paths) {
  NEROVA_TRY(auto conn, GetBirdConn(family, paths));
  auto peers = ReadBIRDPeers(*conn, family);
  // A failed connection has already returned above, so this logs just the failures of reading and
  // writing.
  if (!peers) log::WithError(peers.error()).Error("failed to get bird BGP peers");
  return peers;
}

// ---- Routes ---------------------------------------------------------------------------------

struct Route {
  // A route without a next hop has gateway "N/A", and iface then holds either an interface or the
  // word "blackhole" or "unreachable". learnedFrom is the protocol or session name as BIRD prints
  // it.
  std::string dest, gateway, iface, learnedFrom;
  bool primary = false;
};

const re2::RE2& ViaPattern() {
  static const auto kRe =
      stdx::regexp::MustCompile(R"((?P<dest>\S*)\s*via\s(?P<gateway>\S*)\s*on\s(?P<iface>.*)\s\[(?P<from>\S*)\s.*\].*)");
  return *kRe;
}
// The same shape without a gateway: the interface is the text between "dev " and the bracket.
const re2::RE2& DevPattern() {
  static const auto kRe = stdx::regexp::MustCompile(R"((?P<dest>\S*)\s*dev\s(?P<iface>.*)\s\[(?P<from>\S*)\s.*\].*)");
  return *kRe;
}
const re2::RE2& BlackholePattern() {
  static const auto kRe = stdx::regexp::MustCompile(R"((?P<dest>\S*)\s*blackhole\s\[(?P<from>\S*)\s.*\].*)");
  return *kRe;
}
const re2::RE2& UnreachablePattern() {
  static const auto kRe = stdx::regexp::MustCompile(R"((?P<dest>\S*)\s*unreachable\s\[(?P<from>\S*)\s.*\].*)");
  return *kRe;
}

// One route text; previousDest carries a multi-path route's destination to its continuations.
std::optional<Route> UnmarshalRoute(std::string_view text, std::string& previousDest) {
  log::Debugf("Parsing line: %s", text);
  Route route;
  std::optional<std::map<std::string, std::string>> groups;
  bool tried = true;
  if (text.find(" via ") != std::string_view::npos) {
    groups = GetGroupValues(ViaPattern(), text);
    if (groups) route = {(*groups)["dest"], (*groups)["gateway"], (*groups)["iface"], (*groups)["from"]};
  } else if (text.find(" dev ") != std::string_view::npos) {
    groups = GetGroupValues(DevPattern(), text);
    if (groups) route = {(*groups)["dest"], "N/A", (*groups)["iface"], (*groups)["from"]};
  } else if (text.find(" blackhole ") != std::string_view::npos) {
    groups = GetGroupValues(BlackholePattern(), text);
    if (groups) route = {(*groups)["dest"], "N/A", "blackhole", (*groups)["from"]};
  } else if (text.find(" unreachable ") != std::string_view::npos) {
    groups = GetGroupValues(UnreachablePattern(), text);
    if (groups) route = {(*groups)["dest"], "N/A", "unreachable", (*groups)["from"]};
  } else {
    tried = false;
  }
  if (tried && !groups) {
    log::Errorf("Failed to parse (%s)", text);
    // The lines that follow may belong to the destination that could not be read. Forgetting the
    // older one keeps them from being added to the wrong route.
    previousDest.clear();
    return std::nullopt;
  }
  if (route.dest.empty()) {
    if (previousDest.empty()) {
      log::Errorf("No destination available, failed to parse (%s)", text);
      return std::nullopt;
    }
    route.dest = previousDest;
  }
  // The asterisk right after the closing bracket marks the selected route; ToNodeStatusAPI reports
  // it as FIB and the others as RIB.
  route.primary = text.find("] *") != std::string_view::npos;
  previousDest = route.dest;
  return route;
}

Result<std::vector<Route>> ReadBIRDRoutes(BirdConn& conn, const IPFamily& family) {
  log::Debugf("Getting BGP routes for IPv%s", family.String());
  if (auto w = conn.Write("show route\n"); !w) {
    return Errorf("Error executing command: unable to write to BIRD socket: %s", w.error());
  }
  log::Debug("Reading output from BIRD");
  std::vector<Route> routes;
  // Lives outside the handler because a multi-path route spans several calls of it.
  std::string previousDest;
  auto read = ReadReply(conn, [&](const ReplyLine& line) -> Result<Step> {
    if (line.kind == LineKind::kCoded) {
      if (line.code == "0000") return Step::kStop;
      if (line.code == "0001") return Step::kGoOn;
    }
    if (line.kind == LineKind::kContinuation || (line.kind == LineKind::kCoded && line.code == "1007")) {
      // A route text that can't be parsed is logged and left out, while a line with an unknown
      // code fails the whole query.
      if (auto route = UnmarshalRoute(line.text, previousDest)) routes.push_back(std::move(*route));
      return Step::kGoOn;
    }
    return Errorf("unexpected output line from BIRD: %s", line.whole);
  });
  if (!read) return Errorf("Error executing command: %v", read.error());
  if (routes.empty()) log::Debugf("No IPv%s routes found.\n", family.String());
  return routes;
}

Result<std::vector<Route>> GetRoutes(const IPFamily& family, const SocketPaths& paths) {
  NEROVA_TRY(auto conn, GetBirdConn(family, paths));
  return ReadBIRDRoutes(*conn, family);
}

// Converts a parsed route for the node status. The source is judged by the start of the protocol
// name, so "kernel1" and "kernel2" both count as kernel. Other names must be valid session names,
// or the conversion fails.
Result<api::NerovaNodeRoute> ToNodeStatusAPI(const Route& route) {
  api::NerovaNodeRoute out{.type = std::string(route.primary ? api::kRouteTypeFIB : api::kRouteTypeRIB),
                           .destination = route.dest,
                           .gateway = route.gateway,
                           .interfaceName = route.iface};
  if (route.learnedFrom.starts_with("kernel")) {
    out.learnedFrom.sourceType = std::string(api::kRouteSourceTypeKernel);
  } else if (route.learnedFrom.starts_with("static")) {
    out.learnedFrom.sourceType = std::string(api::kRouteSourceTypeStatic);
  } else if (route.learnedFrom.starts_with("direct")) {
    out.learnedFrom.sourceType = std::string(api::kRouteSourceTypeDirect);
  } else {
    IPFamily family = route.dest.find(':') != std::string::npos ? IPFamily::V6() : IPFamily::V4();
    NEROVA_TRY(auto session, SessionNameToTypeAndPeerIP(family.Separator(), route.learnedFrom));
    // Both "Global" and "Node" sessions are reported as BGP peers; just "Mesh" has a source type
    // of its own.
    out.learnedFrom.sourceType =
        std::string(session.type == "Mesh" ? api::kRouteSourceTypeNodeMesh : api::kRouteSourceTypeBGPPeer);
    out.learnedFrom.peerIP = session.peerIP;
  }
  return out;
}

// ---- Health readers ---------------------------------------------------------------------------

struct HealthSocket {
  std::string suffix;
  std::string separator;
  std::string family;
};

// Accepts any text, where IPFamily::Of would panic. Everything but "6" leads to the IPv4 socket
// and the "." separator, and the caller's own text is kept for the error message.
HealthSocket HealthFamily(std::string_view family) {
  if (family == "6") return {"6", ":", "6"};
  return {"", ".", std::string(family)};
}

// Any stat failure counts as a missing file, one caused by permissions included, and a directory
// of that name does not count either.
bool SocketFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Chooses the socket by whether the primary file exists, before connecting. If that file is there
// but the connection is refused, the call fails and the fallback is not tried, unlike in
// GetBirdConn.
Result<std::unique_ptr<BirdConn>> HealthConn(const HealthSocket& family, const SocketPaths& paths) {
  std::string path = paths.primaryDir + "bird" + family.suffix + ".ctl";
  if (!SocketFileExists(path)) {
    log::Debug("Failed to connect to BIRD socket in /var/run/nerova file not exists, trying /var/run/bird");
    path = paths.fallbackDir + "bird" + family.suffix + ".ctl";
  }
  auto conn = Dial(path);
  if (!conn) {
    return Errorf("error querying BIRD: unable to connect to BIRDv%s socket: %v", family.family, conn.error());
  }
  return conn;
}

std::optional<BGPPeer> HealthPeer(std::string_view text, const HealthSocket& family) {
  auto fields = Fields(text);
  if (fields.size() < 6) {
    log::Debug("Not a valid line: fewer than 6 columns");
    return std::nullopt;
  }
  if (fields[1] != "BGP") {
    log::Debug("Not a valid line: protocol is not BGP");
    return std::nullopt;
  }
  auto session = SessionNameToTypeAndPeerIP(family.separator, fields[0]);
  if (!session) return std::nullopt;  // the rule logged why
  auto type = PeerTypeTable().find(session->type);
  if (type == PeerTypeTable().end()) {
    log::Debugf("Not a valid line: peer type '%s' is not recognized", session->type);
    return std::nullopt;
  }
  return BGPPeer{.PeerIP = session->peerIP,
                 .PeerType = std::string(type->second.health),
                 .State = std::string(fields[3]),
                 .Since = std::string(fields[4]),
                 .BGPState = std::string(fields[5]),
                 .Info = JoinFrom(fields, 6)};
}

// ---- Printing --------------------------------------------------------------------------------

const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

IPFamily IPFamily::Of(std::string_view text) {
  // Rejecting other text here lets the two methods below get by with testing for "6" alone. Text
  // from outside has to be checked before the call, as a bad value throws.
  if (text != "4" && text != "6") throw Panic("Unknown IPFamily");
  return IPFamily(std::string(text));
}

std::string_view IPFamily::BirdSuffix() const { return text_ == "6" ? "6" : ""; }
std::string_view IPFamily::Separator() const { return text_ == "6" ? ":" : "."; }

SocketPaths DefaultSocketPaths() {
  return {.primaryDir = state::Paths().birdSocketDir, .fallbackDir = state::Paths().birdFallbackSocketDir};
}

// The directory is joined without a slash, so it must end in one: "/var/run/bird/" gives
// "/var/run/bird/bird6.ctl" for IPv6 and "/var/run/bird/bird.ctl" for IPv4.
std::string SocketPaths::Primary(const IPFamily& family) const {
  return primaryDir + "bird" + std::string(family.BirdSuffix()) + ".ctl";
}
std::string SocketPaths::Fallback(const IPFamily& family) const {
  return fallbackDir + "bird" + std::string(family.BirdSuffix()) + ".ctl";
}

std::string ErrorSocketConnection::Message() const {
  return Sprintf("Error querying BIRD: unable to connect to BIRDv%s socket: %v", family_.String(), err_);
}

// Decodes a session name into its type and peer address. With separator ":",
// "Global_fd00__1_port_179" gives "Global" and "fd00::1". The result is not checked to be an
// address: "Mesh_abc" gives "abc".
Result<SessionName> SessionNameToTypeAndPeerIP(std::string_view separator, std::string_view name) {
  std::string type, encoded;
  if (!re2::RE2::FullMatch(re2::StringPiece(name.data(), name.size()), SessionPattern(), &type, &encoded)) {
    log::Debugf("Not a valid line: peer name '%s' is not correct format", name);
    return Errorf("not a valid line: session name '%s' is not a correct format", name);
  }
  if (!PeerTypeTable().contains(type)) return Errorf("peer type '%s' is not recognized", type);
  // A port-specific peering is named "<type>_<address>_port_<port>": the port is no part of
  // the address.
  re2::RE2::Replace(&encoded, PortSuffixPattern(), "");
  // The port suffix has to be gone by now, or "10_0_0_1_port_179" would come out as
  // "10.0.0.1.port.179".
  std::string address;
  for (char c : encoded) {
    if (c == '_') {
      address += separator;
    } else {
      address += c;
    }
  }
  return SessionName{std::move(type), std::move(address)};
}

Result<void> BirdInfo::Populate(api::NerovaNodeStatus& status) const {
  api::BGPDaemonStatus& target = ipv_.String() == "4" ? status.status.agent.birdV4 : status.status.agent.birdV6;
  auto read = GetBirdStatus(ipv_, paths_);
  if (!read) {
    // A daemon that can't be reached is a state worth reporting, so it becomes "not ready" and the
    // call succeeds. Other failures are returned and leave the target as it was.
    if (errors::As<ErrorSocketConnection>(read.error())) {
      target = api::BGPDaemonStatus{.state = std::string(api::kBGPDaemonStateNotReady)};
      return Ok();
    }
    log::WithError(read.error()).Error("failed to get bird status");
    return std::move(read).error();
  }
  // Assigns a whole new struct, so no value from an earlier call survives. The server time is left
  // out; just Show prints it.
  target = api::BGPDaemonStatus{
      .state = std::string(read->ready ? api::kBGPDaemonStateReady : api::kBGPDaemonStateNotReady),
      .version = read->version,
      .routerID = read->routerID,
      .lastBootTime = read->lastBootTime,
      .lastReconfigurationTime = read->lastReconfigTime};
  return Ok();
}

// Returns nothing, so a failure is written to the output in place of the table.
void BirdInfo::Show(std::ostream& out) const {
  auto read = GetBirdStatus(ipv_, paths_);
  if (!read) {
    out << Sprintf("Error getting birdStatus: %v\n", read.error());
    return;
  }
  out << Sprintf("\nbird v%s status\n", ipv_.String());
  out << RenderBoxTable({"Ready", "Version", "RouteID", "ServerTime", "LastBoot", "LastReconfig"},
                        {{Bool(read->ready), read->version, read->routerID, read->serverTime, read->lastBootTime,
                          read->lastReconfigTime}});
}

Result<void> BirdBGPPeers::Populate(api::NerovaNodeStatus& status) const {
  bool v4 = ipv_.String() == "4";
  auto& peersField = v4 ? status.status.bgp.peersV4 : status.status.bgp.peersV6;
  auto& established = v4 ? status.status.bgp.numberEstablishedV4 : status.status.bgp.numberEstablishedV6;
  auto& notEstablished = v4 ? status.status.bgp.numberNotEstablishedV4 : status.status.bgp.numberNotEstablishedV6;
  auto read = GetBGPPeers(ipv_, paths_);
  if (!read) {
    // Without a connection the peers are reported as absent, with both counts at zero, so figures
    // from an earlier call do not linger.
    if (errors::As<ErrorSocketConnection>(read.error())) {
      peersField.reset();
      established = 0;
      notEstablished = 0;
      return Ok();
    }
    log::WithError(read.error()).Error("failed to get bird BGP peers");
    return std::move(read).error();
  }
  std::vector<api::NerovaNodePeer> peers;
  // Counted by the protocol's state column, where just "up" counts as established. The state
  // stored for a peer comes from the detail reply instead, by way of SessionState.
  int64_t up = 0, down = 0;
  for (const Peer& peer : *read) {
    auto type = PeerTypeTable().find(peer.peerType);
    peers.push_back(api::NerovaNodePeer{.peerIP = peer.peerIP,
                                        .type = type == PeerTypeTable().end() ? "" : std::string(type->second.status),
                                        .state = SessionState(peer.bgpState),
                                        .since = peer.since});
    (peer.state == "up" ? up : down)++;
  }
  // No peers is stored as an unset field, not as an empty list.
  if (peers.empty()) {
    peersField.reset();
  } else {
    peersField = std::move(peers);
  }
  established = up;
  notEstablished = down;
  return Ok();
}

void BirdBGPPeers::Show(std::ostream& out) const {
  auto read = GetBGPPeers(ipv_, paths_);
  if (!read) {
    out << Sprintf("Error getting bird BGP peers: %v\n", read.error());
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // Prints the raw values: "Mesh" instead of the API's type name, and the BGP state even if the
  // API does not know it.
  for (const Peer& peer : *read) rows.push_back({peer.peerIP, peer.peerType, peer.state, peer.since, peer.bgpState});
  out << Sprintf("\nbird v%s BGP peers\n", ipv_.String());
  out << RenderBoxTable({"Peer address", "Peer type", "State", "Since", "BGPState"}, rows);
}

Result<void> BirdRoutes::Populate(api::NerovaNodeStatus& status) const {
  auto& target = ipv_.String() == "4" ? status.status.routes.routesV4 : status.status.routes.routesV6;
  auto read = GetRoutes(ipv_, paths_);
  if (!read) {
    if (errors::As<ErrorSocketConnection>(read.error())) {
      target.reset();
      return Ok();
    }
    log::WithError(read.error()).Error("failed to get bird BGP routes");
    return std::move(read).error();
  }
  std::vector<api::NerovaNodeRoute> routes;
  routes.reserve(read->size());
  // The routes are gathered in a local list first. If one can't be converted the call fails, and
  // the status keeps its earlier routes instead of a partial list.
  for (const Route& route : *read) {
    NEROVA_TRY(auto converted, ToNodeStatusAPI(route));
    routes.push_back(std::move(converted));
  }
  if (routes.empty()) {
    target.reset();
  } else {
    target = std::move(routes);
  }
  return Ok();
}

void BirdRoutes::Show(std::ostream& out) const {
  auto read = GetRoutes(ipv_, paths_);
  if (!read) {
    out << Sprintf("Error getting birdRoutes: %v\n", read.error());
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // Prints the source name as BIRD gave it. No conversion takes place, so a source that would make
  // Populate fail is still shown here.
  for (const Route& r : *read) rows.push_back({r.dest, r.gateway, r.iface, r.learnedFrom, r.primary ? "*" : ""});
  out << Sprintf("\nbird v%s routes\n", ipv_.String());
  out << RenderBoxTable({"Destination", "Gateway", "Iface", "LearnedFrom", "primary"}, rows);
}

// Indexed by family text, "4" or "6", and then by class type. The populators share no connection:
// each Populate or Show call opens its own.
PopulatorRegistry NewPopulatorRegistry(const SocketPaths& paths) {
  PopulatorRegistry registry;
  for (const IPFamily& family : {IPFamily::V4(), IPFamily::V6()}) {
    auto& classes = registry[family.String()];
    classes[std::string(api::kNodeStatusClassTypeAgent)] = std::make_shared<BirdInfo>(family, paths);
    classes[std::string(api::kNodeStatusClassTypeBGP)] = std::make_shared<BirdBGPPeers>(family, paths);
    classes[std::string(api::kNodeStatusClassTypeRoutes)] = std::make_shared<BirdRoutes>(family, paths);
  }
  return registry;
}

Result<std::vector<BGPPeer>> GetPeers(std::string_view familyText, const SocketPaths& paths) {
  log::Debugf("Print BIRD peers for IPv%s", familyText);
  HealthSocket family = HealthFamily(familyText);
  NEROVA_TRY(auto conn, HealthConn(family, paths));
  if (auto w = conn->Write("show protocols\n"); !w) {
    return Errorf("error executing command: unable to write to BIRD socket: %s", w.error());
  }
  log::Debug("Reading output from BIRD");
  std::vector<BGPPeer> peers;
  // Rows that are not usable BGP sessions are skipped, so an empty list can also mean that the
  // table held just other protocols.
  auto read = ReadProtocols(*conn, "unexpected output line from BIRD: '%s'", [&](std::string_view text) {
    if (auto peer = HealthPeer(text, family)) peers.push_back(std::move(*peer));
  });
  if (!read) return Errorf("error executing command: %v", read.error());
  return peers;
}

// Tells from the codes of the status reply whether a graceful restart is under way: 0024 means yes
// and 0013 no. If the stream ends before either comes, the answer is false.
Result<bool> GRInProgress(std::string_view familyText, const SocketPaths& paths) {
  HealthSocket family = HealthFamily(familyText);
  NEROVA_TRY(auto conn, HealthConn(family, paths));
  if (auto w = conn->Write("show status\n"); !w) {
    return Errorf("error executing command: unable to write to BIRD socket: %s", w.error());
  }
  bool inProgress = false;
  auto read = ReadReply(*conn, [&](const ReplyLine& line) -> Result<Step> {
    if (line.kind == LineKind::kContinuation) return Step::kGoOn;
    if (line.kind == LineKind::kCoded) {
      if (line.code == "0024") {
        inProgress = true;
        // The rest of the reply can stay unread, because the connection closes when this function
        // returns.
        return Step::kStop;
      }
      if (line.code == "0013") return Step::kStop;
      if (line.code == "0001" || line.code == "1000" || line.code == "1011") return Step::kGoOn;
    }
    return Errorf("unexpected output line from BIRD: '%s'", line.whole);
  });
  if (!read) return std::move(read).error();
  return inProgress;
}

// Draws a table whose columns are as wide as their longest cell. Header "a" over a row "xyz" gives
// width 3: border "+-----+", then "| A   |" and "| xyz |". Widths count bytes, so text with
// multi-byte characters will not line up.
std::string RenderBoxTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  for (size_t i = 0; i < header.size(); ++i) widths[i] = header[i].size();
  for (const auto& row : rows) {
    // Cells beyond the header's columns are ignored, here and when drawing.
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string border = "+";
  for (size_t w : widths) border += std::string(w + 2, '-') + "+";
  border += "\n";
  auto line = [&](const std::vector<std::string>& cells, bool upper) {
    std::string out = "|";
    for (size_t i = 0; i < widths.size(); ++i) {
      // A row shorter than the header is filled up with empty cells.
      std::string cell = i < cells.size() ? cells[i] : "";
      if (upper) cell = stdx::ascii::ToUpper(cell);
      // The unsigned subtraction can't wrap: the first pass measured every cell drawn here, and
      // upper-casing ASCII letters keeps the length.
      out += " " + cell + std::string(widths[i] - cell.size(), ' ') + " |";
    }
    return out + "\n";
  };
  std::string out = border + line(header, true) + border;
  for (const auto& row : rows) out += line(row, false);
  // With no rows, this border directly follows the one under the header.
  out += border;
  return out;
}

}  // namespace nerova::node::bird
