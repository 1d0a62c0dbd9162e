/*
 * Keeps an append-only text log of operations and replays a set of such logs into a picture of
 * what should still be assigned. Begin and End each format one record and hand it to Line, which
 * issues a single write. ReadSoakJournals pairs the records by id within each file, while the
 * assignments it tracks carry over from one file to the next in the order of the paths. Only after
 * the last file does it filter those assignments against the interrupted operations and index them
 * by address.
 */
#include "tests/ipam/soak_journal.h"

#include <absl/strings/str_split.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace nerova::tests::ipam {

// O_APPEND lets a restarted worker continue the journal its killed predecessor left.
SoakJournal::SoakJournal(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}

SoakJournal::~SoakJournal() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void SoakJournal::Line(const std::string& line) {
  // One write per line: a kill leaves whole lines behind.
  const std::string text = line + "\n";
  (void)!::write(fd_, text.data(), text.size());
}

void SoakJournal::Begin(const SoakOp& op) {
  std::string line = "begin " + op.id + " " + op.kind + " " + op.handle;
  // The fields added here fix the counts the reader checks: 5 for assign and releaseip, 7 for
  // move, 4 for releasehandle.
  if (op.kind == "assign") {
    line += " " + op.host;
  } else if (op.kind == "releaseip") {
    line += " " + op.ip;
  } else if (op.kind == "move") {
    line += " " + op.ip + " " + op.toHandle + " " + op.pod;
  }
  Line(line);
}

void SoakJournal::End(const std::string& id, const std::string& result, const std::string& detail) {
  std::string flat = detail;
  for (char& c : flat) {
    // A newline inside an error text would split the record in two, and the reader would list the
    // second half as unreadable.
    c = c == '\n' ? ' ' : c;
  }
  Line("end " + id + " " + result + (flat.empty() ? "" : " " + flat));
}

SoakHistory ReadSoakJournals(const std::vector<std::filesystem::path>& paths) {
  SoakHistory h;
  // Live assignments by handle, and the pod of each.
  std::map<std::string, SoakAssignment> byHandle;
  for (const std::filesystem::path& path : paths) {
    std::ifstream in(path);
    std::map<std::string, SoakOp> open;
    std::vector<std::string> order;
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> f = absl::StrSplit(line, ' ');
      if (f.size() >= 4 && f[0] == "begin") {
        SoakOp op{.id = f[1], .kind = f[2], .handle = f[3]};
        if (op.kind == "assign" && f.size() == 5) {
          op.host = f[4];
          op.pod = op.handle;
          h.hosts.insert(op.host);
        } else if (op.kind == "releaseip" && f.size() == 5) {
          op.ip = f[4];
        } else if (op.kind == "move" && f.size() == 7) {
          op.ip = f[4];
          op.toHandle = f[5];
          op.pod = f[6];
          h.handles.insert(op.toHandle);
        } else if (op.kind != "releasehandle" || f.size() != 4) {
          h.unreadable.push_back(line);
          continue;
        }
        h.handles.insert(op.handle);
        open[op.id] = op;
        order.push_back(op.id);
        continue;
      }
      if (f.size() < 3 || f[0] != "end" || !open.contains(f[1])) {
        h.unreadable.push_back(line);
        continue;
      }
      // Copied first, since the erase destroys the map's entry.
      const SoakOp op = open[f[1]];
      open.erase(f[1]);
      // The worker lived to report this, so its handles stay out of cutHandles.
      if (f[2] != "ok") {
        h.interrupted.push_back(op);
        continue;
      }
      ++h.completed;
      if (op.kind == "assign" && f.size() == 4) {
        byHandle[op.handle] = {.handle = op.handle, .ip = f[3], .pod = op.pod, .host = op.host};
      } else if (op.kind == "releasehandle" || op.kind == "releaseip") {
        byHandle.erase(op.handle);
      } else if (op.kind == "move") {
        auto it = byHandle.find(op.handle);
        if (it != byHandle.end()) {
          SoakAssignment moved = it->second;
          byHandle.erase(it);
          moved.handle = op.toHandle;
          byHandle[op.toHandle] = moved;
        }
      }
    }
    // Walks begin order because the map sorts ids as text, "10" before "9"; ids that ended are no
    // longer in open.
    for (const std::string& id : order) {
      if (auto it = open.find(id); it != open.end()) {
        h.interrupted.push_back(it->second);
        h.cutHandles.insert(it->second.handle);
        if (!it->second.toHandle.empty()) {
          h.cutHandles.insert(it->second.toHandle);
        }
      }
    }
  }
  // An address whose handle an interrupted operation named may have moved or gone.
  std::set<std::string> touched;
  for (const SoakOp& op : h.interrupted) {
    touched.insert(op.handle);
    touched.insert(op.toHandle);
  }
  for (const auto& [handle, a] : byHandle) {
    if (touched.contains(handle)) {
      continue;
    }
    if (!h.live.emplace(a.ip, a).second) {
      h.duplicates.push_back(a.ip + " under " + handle + " and " + h.live[a.ip].handle);
    }
  }
  return h;
}

}  // namespace nerova::tests::ipam
