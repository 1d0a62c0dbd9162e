#include "platform/os/win_path.h"

#include <vector>

namespace nerova::platform::os {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsUncVolume(std::string_view volume) { return volume.size() > 2; }

}  // namespace

std::string_view WinVolumeName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsDriveLetter(path[0])) {
    return path.substr(0, 2);
  }
  // \\host\share: two separators, a host, a separator and a share, each part non-empty.
  if (path.size() < 5 || !IsSeparator(path[0]) || !IsSeparator(path[1]) || IsSeparator(path[2])) {
    return {};
  }
  size_t host = 2;
  while (host < path.size() && !IsSeparator(path[host])) {
    ++host;
  }
  if (host + 1 >= path.size() || IsSeparator(path[host + 1])) {
    return {};
  }
  size_t share = host + 1;
  while (share < path.size() && !IsSeparator(path[share])) {
    ++share;
  }
  return path.substr(0, share);
}

std::string WinPathClean(std::string_view path) {
  std::string volume(WinVolumeName(path));
  for (char& c : volume) {
    if (c == '/') {
      c = '\\';
    }
  }
  std::string_view rest = path.substr(volume.size());
  const bool rooted = !rest.empty() && IsSeparator(rest.front());

  std::vector<std::string_view> elems;
  size_t leadingUps = 0;  // ".." elements kept at the front of a relative path
  size_t i = 0;
  while (i < rest.size()) {
    if (IsSeparator(rest[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < rest.size() && !IsSeparator(rest[end])) {
      ++end;
    }
    std::string_view elem = rest.substr(i, end - i);
    i = end;
    if (elem == ".") {
      continue;
    }
    if (elem == "..") {
      if (elems.size() > leadingUps) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(elem);
        ++leadingUps;
      }
      continue;
    }
    elems.push_back(elem);
  }

  std::string out = volume;
  if (rooted) {
    out += '\\';
  }
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) {
      out += '\\';
    }
    out += elems[k];
  }
  if (out.empty()) {
    return ".";
  }
  if (out == volume && !volume.empty() && volume.size() == 2) {
    return out + ".";  // "C:" alone means the current folder of drive C
  }
  return out;
}

std::string WinPathJoin(std::initializer_list<std::string_view> elems) {
  std::vector<std::string_view> parts;
  for (std::string_view e : elems) {
    if (!e.empty()) {
      parts.push_back(e);
    }
  }
  if (parts.empty()) {
    return "";
  }
  std::string joined;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      // A bare drive joins without a separator, so the rest stays relative to that drive.
      const bool bareDrive = k == 1 && parts[0].size() == 2 && WinVolumeName(parts[0]) == parts[0];
      if (!bareDrive) {
        joined += '\\';
      }
    }
    joined += parts[k];
  }
  std::string cleaned = WinPathClean(joined);
  // Joining must not turn local paths into a network share: a root "\" joined with
  // "host\share" gives "\\host\share", which names a share. Unless the first element names a
  // share itself, the doubled separator at the front stands for the one root separator.
  if (IsUncVolume(WinVolumeName(cleaned)) && !IsUncVolume(WinVolumeName(parts[0]))) {
    return WinPathClean(std::string_view(cleaned).substr(1));
  }
  return cleaned;
}

}  // namespace nerova::platform::os
