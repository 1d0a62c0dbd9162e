#pragma once
// tests/ipam/soak_journal.h: the journal of a soak worker, and what a set of journals says.
//
//   SoakJournal journal(path);            // appends; each line is one write
//   journal.Begin(op);  ... journal.End(op.id, "ok", ip);
//   SoakHistory h = ReadSoakJournals({path1, path2});
//
// A worker writes "begin <id> <op> <fields...>" before an operation and "end <id> ok [<ip>]" or
// "end <id> err <message>" after it. An operation with a begin and no end was cut by a kill;
// one that ended with an error may have been applied in part. Both count as interrupted.

#include "lib/std/errors/errors.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nerova::tests::ipam {

/// One operation of a worker.
struct SoakOp {
  std::string id{};
  /// "assign", "releasehandle", "releaseip" or "move".
  std::string kind{};
  std::string handle{};
  /// assign: the host; releaseip and move: the address.
  std::string host{};
  std::string ip{};
  /// move: the handle the address goes to.
  std::string toHandle{};
  /// The pod named in the address's owner attributes (assign: the handle).
  std::string pod{};
};

/// An address assigned and not yet released, as the journals tell it.
struct SoakAssignment {
  std::string handle{};
  std::string ip{};
  std::string pod{};
  std::string host{};
};

class SoakJournal {
 public:
  explicit SoakJournal(const std::filesystem::path& path);
  ~SoakJournal();
  SoakJournal(const SoakJournal&) = delete;
  SoakJournal& operator=(const SoakJournal&) = delete;

  void Begin(const SoakOp& op);
  /// result "ok" or "err"; detail the address assigned, or the error's text.
  void End(const std::string& id, const std::string& result, const std::string& detail = "");

 private:
  void Line(const std::string& line);
  int fd_ = -1;
};

/// What the journals say.
struct SoakHistory {
  /// Live assignments (completed, not released or moved away, and under a handle no
  /// interrupted operation named), by address. An address taken
  /// twice is listed in duplicates instead of replacing the first.
  std::map<std::string, SoakAssignment> live{};
  std::vector<std::string> duplicates{};
  /// Operations without an end, or that ended with an error.
  std::vector<SoakOp> interrupted{};
  /// The handles named by operations without an end (their worker was killed in them).
  std::set<std::string> cutHandles{};
  /// Every handle any operation named.
  std::set<std::string> handles{};
  /// Every host an assignment named.
  std::set<std::string> hosts{};
  /// Lines that could not be read (a torn last line is not one: each line is one write).
  std::vector<std::string> unreadable{};
  int completed = 0;
};

/// Reads the journals in order; a missing file reads as empty.
SoakHistory ReadSoakJournals(const std::vector<std::filesystem::path>& paths);

}  // namespace nerova::tests::ipam
