/*
 * Cleans and splits slash-separated paths, and matches names against patterns. Match cuts the
 * pattern with ScanChunk into pieces, each an optional star and the text up to the next star, and
 * fits each piece to the front of the name with MatchChunk; after a star it retries at later
 * bytes. MatchChunk reads the members of a class through GetEsc. Dir passes its result through
 * Clean, while Base takes the path as it stands.
 */
#include "lib/std/path/path.h"

#include "lib/std/gofmt/utf8.h"

namespace nerova::stdx::path {
namespace {

// For the pattern "*a\*b*c", star is set, chunk is "a\*b" and rest is "*c". The views point into
// the pattern, which must outlive them.
struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

// Leading stars, then everything up to the next star outside a class.
Chunk ScanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char ch = pattern[i];
    // The escaped byte is skipped so that "\*" does not end the chunk. A lone backslash at the end
    // stays in the chunk, where MatchChunk reports it.
    if (ch == '\\') {
      if (i + 1 < pattern.size()) {
        ++i;
      }
    } else if (ch == '[') {
      inRange = true;
    } else if (ch == ']') {
      inRange = false;
    } else if (ch == '*' && !inRange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One rune of a class, escape read; false for a malformed class.
bool GetEsc(std::string_view& chunk, char32_t& r) {
  // A bare - or ] is no member unless escaped, which makes "[a-]" and "[-a]" malformed.
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return false;
  }
  if (chunk.front() == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) {
      return false;
    }
  }
  const gofmt::DecodedRune d = gofmt::DecodeRune(chunk);
  chunk.remove_prefix(d.size);
  r = d.rune;
  // At least the closing ] must follow a member, so running out here is malformed. MatchChunk
  // relies on this when it reads chunk.front() right after a successful call.
  return !gofmt::IsInvalid(d) && !chunk.empty();
}

struct ChunkMatch {
  bool ok = false;
  bool bad = false;  // the chunk is malformed
  // Set only when ok: the part of the name that the chunk did not use.
  std::string_view rest;
};

// Matches chunk against the front of s. After a mismatch the chunk is still read through,
// so that a malformed one is reported.
ChunkMatch MatchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Below this check s is non-empty as long as failed is false, which the reads of s depend on.
    if (!failed && s.empty()) {
      failed = true;
    }
    const char c = chunk.front();
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        const gofmt::DecodedRune d = gofmt::DecodeRune(s);
        r = d.rune;
        s.remove_prefix(d.size);
      }
      chunk.remove_prefix(1);
      bool negated = false;
      if (!chunk.empty() && chunk.front() == '^') {
        negated = true;
        chunk.remove_prefix(1);
      }
      bool match = false;
      int ranges = 0;
      for (;;) {
        // Before the first member a ] goes to GetEsc, which refuses it, so "[]" is malformed.
        if (!chunk.empty() && chunk.front() == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0;
        if (!GetEsc(chunk, lo)) {
          return {.bad = true};
        }
        // A single rune is treated as the range from itself to itself.
        char32_t hi = lo;
        if (chunk.front() == '-') {
          chunk.remove_prefix(1);
          if (!GetEsc(chunk, hi)) {
            return {.bad = true};
          }
        }
        if (lo <= r && r <= hi) {
          match = true;
        }
        ++ranges;
      }
      // "[a]" fails without a match, "[^a]" with one. Classes have no slash check, so "[^a]"
      // accepts a slash, unlike ? and *.
      if (match == negated) {
        failed = true;
      }
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s.front() == '/') {
          failed = true;
        }
        s.remove_prefix(gofmt::DecodeRune(s).size);
      }
      chunk.remove_prefix(1);
      continue;
    }
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) {
        return {.bad = true};
      }
    }
    if (!failed) {
      // Literals are compared byte by byte, so a multi-byte character takes several turns of the
      // loop.
      if (chunk.front() != s.front()) {
        failed = true;
      }
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) {
    return {};
  }
  return {.ok = true, .rest = s};
}

}  // namespace

std::string Clean(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  const bool rooted = p.front() == '/';
  const size_t n = p.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // The length of out that ".." may not cut into: the root slash or the leading ".." elements. For
  // "../../a" it goes from 0 to 2 to 5.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back to the slash before the last element, which goes with it.
        size_t w = out.size() - 1;
        // With "a/b" in out, w goes from 2 to the slash at 1 and "a" remains. Stopping at dotdot
        // covers an element with no slash before it.
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A lone root already ends in a slash, so adding one would give "//a".
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && p[r] != '/'; ++r) {
        out.push_back(p[r]);
      }
    }
  }
  // Only a relative path can end up empty, such as "a/..".
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string Base(std::string_view p) {
  if (p.empty()) {
    return ".";
  }
  while (!p.empty() && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (const size_t slash = p.rfind('/'); slash != std::string_view::npos) {
    p.remove_prefix(slash + 1);
  }
  // The empty path returned earlier, so this one held nothing but slashes.
  if (p.empty()) {
    return "/";
  }
  return std::string(p);
}

std::string Dir(std::string_view p) {
  // The slash is kept so that "/a" gives "/" and not an empty string, which Clean would turn into
  // ".".
  const size_t slash = p.rfind('/');
  return Clean(slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1));
}

const Error& ErrBadPattern() {
  static const Error err = Error::New("syntax error in pattern");
  return err;
}

Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    const Chunk c = ScanChunk(pattern);
    pattern = c.rest;
    if (c.star && c.chunk.empty()) {
      // A trailing star matches the rest of the name unless it holds a slash.
      return name.find('/') == std::string_view::npos;
    }
    ChunkMatch m = MatchChunk(c.chunk, name);
    // The last chunk must use up the name; an earlier one may leave a remainder for the next star.
    if (m.ok && (m.rest.empty() || !pattern.empty())) {
      name = m.rest;
      continue;
    }
    if (m.bad) {
      return ErrBadPattern();
    }
    bool advanced = false;
    if (c.star) {
      // The star takes one more byte each time, never a slash.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        m = MatchChunk(c.chunk, name.substr(i + 1));
        if (m.ok) {
          // For "*b" on "abab", the b at index 1 leaves "ab", so the search goes on to the final
          // b.
          if (pattern.empty() && !m.rest.empty()) {
            continue;
          }
          name = m.rest;
          advanced = true;
          break;
        }
        if (m.bad) {
          return ErrBadPattern();
        }
      }
    }
    if (advanced) {
      continue;
    }
    // No match; the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      const Chunk rest = ScanChunk(pattern);
      pattern = rest.rest;
      // The empty name makes the chunk fail at once, and it is then read for its syntax alone.
      if (MatchChunk(rest.chunk, "").bad) {
        return ErrBadPattern();
      }
    }
    return false;
  }
  // Once a chunk has matched, name is empty here, so this test decides only for an empty pattern.
  return name.empty();
}

}  // namespace nerova::stdx::path
