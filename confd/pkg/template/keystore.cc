/*
 * Holds the keys and values that template functions read, with look-ups by exact key, by pattern
 * and by path as if keys were files in directories. One mutex guards the map: writers lock it
 * alone and readers share it. GetValue and GetAllValues take no lock themselves but go through Get
 * and GetAll, which do. Results are copies, so they stay valid after the lock is released and
 * later writes do not change them.
 */
#include "confd/pkg/template/template.h"

#include "lib/std/gofmt/split.h"
#include "lib/std/path/path.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace nerova::confd::tmpl {
namespace {

// A path's elements after cleaning: "/a/b/" gives "", "a", "b".
std::vector<std::string> Terms(std::string_view path) {
  const std::string clean = stdx::path::Clean(path);
  std::vector<std::string> terms;
  for (const std::string_view term : stdx::gofmt::Split(clean, "/")) {
    terms.emplace_back(term);
  }
  return terms;
}

// The size test comes first because std::equal reads as many elements from terms as prefix has.
// Whole elements are compared, so /a/bc does not begin with /a/b, while a path does begin with
// itself.
bool BeginsWith(const std::vector<std::string>& terms, const std::vector<std::string>& prefix) {
  return terms.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), terms.begin());
}

// key with prefix (when it begins with it) and then one leading slash taken off.
std::string_view Strip(std::string_view key, std::string_view prefix) {
  // The result is a view into key's own text, so it must not outlive that text.
  if (key.starts_with(prefix)) {
    key.remove_prefix(prefix.size());
  }
  if (key.starts_with('/')) {
    key.remove_prefix(1);
  }
  return key;
}

}  // namespace

void KeyStore::Set(std::string key, std::string value) {
  std::unique_lock lock(mu_);
  values_.insert_or_assign(std::move(key), std::move(value));
}

void KeyStore::Del(std::string_view key) {
  std::unique_lock lock(mu_);
  // Deleting a key that is not there does nothing.
  if (auto it = values_.find(key); it != values_.end()) {
    values_.erase(it);
  }
}

void KeyStore::Purge() {
  std::unique_lock lock(mu_);
  values_.clear();
}

bool KeyStore::Exists(std::string_view key) const {
  std::shared_lock lock(mu_);
  return values_.find(key) != values_.end();
}

Result<store::KVPair> KeyStore::Get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) {
    return Error::Make<KeyError>(std::string(key));
  }
  return store::KVPair{it->first, it->second};
}

// Only the first default is ever used, and only when the key is missing: a key stored with an
// empty value returns that empty value.
Result<std::string> KeyStore::GetValue(std::string_view key, std::span<const std::string> defaults) const {
  auto pair = Get(key);
  if (!pair) {
    if (!defaults.empty()) {
      return defaults.front();
    }
    return std::move(pair).error();
  }
  return std::move(pair->value);
}

Result<std::vector<store::KVPair>> KeyStore::GetAll(std::string_view pattern) const {
  std::shared_lock lock(mu_);
  std::vector<store::KVPair> pairs;
  for (const auto& [key, value] : values_) {  // in key order
    // A pattern error ends the look-up and drops the pairs found so far. The pattern is tried only
    // against stored keys, so an empty store gives an empty list for any pattern.
    NEROVA_TRY(bool matched, stdx::path::Match(pattern, key));
    if (matched) {
      pairs.push_back({key, value});
    }
  }
  return pairs;
}

Result<std::vector<std::string>> KeyStore::GetAllValues(std::string_view pattern) const {
  NEROVA_TRY(std::vector<store::KVPair> pairs, GetAll(pattern));
  std::vector<std::string> values;
  values.reserve(pairs.size());
  for (auto& pair : pairs) {
    values.push_back(std::move(pair.value));
  }
  // Sorted by value, not by key: /a = 2 and /b = 1 give 1, 2, so positions do not match those of
  // GetAll.
  std::sort(values.begin(), values.end());
  return values;
}

// Names the entries directly below path, both keys and directories. With /a/b/c and /a/d stored,
// "/a" gives b and d: the first key is cut to "b/c" and then to its first element. The set merges
// directories that hold several keys and sorts the names.
std::vector<std::string> KeyStore::List(std::string_view path) const {
  const std::vector<std::string> pathTerms = Terms(path);
  std::set<std::string> names;
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : values_) {
    // A key equal to path is listed under its own last element, since its parent directory would
    // not pass the test below.
    if (key == path) {
      names.insert(stdx::path::Base(key));
      continue;
    }
    if (BeginsWith(Terms(stdx::path::Dir(key)), pathTerms)) {
      names.emplace(stdx::gofmt::Split(Strip(key, path), "/").front());
    }
  }
  return {names.begin(), names.end()};
}

// Like List, but names only entries that have something below them: with /a/b/c and /a/d stored,
// "/a" gives b alone.
std::vector<std::string> KeyStore::ListDir(std::string_view path) const {
  const std::vector<std::string> pathTerms = Terms(path);
  std::set<std::string> names;
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : values_) {
    // A quick test on the raw text; the comparison by elements below still has to reject keys such
    // as /ab/c/d for the path /a.
    if (!key.starts_with(path)) {
      continue;
    }
    const std::vector<std::string> dirTerms = Terms(stdx::path::Dir(key));
    // The directory must be strictly deeper than path, which also keeps the index on the next line
    // in range.
    if (dirTerms.size() > pathTerms.size() && BeginsWith(dirTerms, pathTerms)) {
      names.insert(dirTerms[pathTerms.size()]);
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace nerova::confd::tmpl
