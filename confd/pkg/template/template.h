#pragma once
// confd/pkg/template/template.h: what a template resource's source can call.
//
//   KeyStore           the resource's key snapshot: get, list and glob-match keys
//   NewFuncMap         the general functions (paths, texts, JSON, maps, DNS, files, base64,
//                      time, BGP filters); one map per template resource
//   AddKeyStoreFuncs   exists, get, gets, getv, getvs, ls and lsdir over one KeyStore
//   AddNerovaFuncs     getBGPConfig over the store client templates get as "."
//   StoreClientValue   the store client as that "." value
//
//   auto keys = std::make_shared<KeyStore>();
//   gotemplate::FuncMap funcs = NewFuncMap({.resolver = resolver});
//   AddKeyStoreFuncs(funcs, keys);
//   AddNerovaFuncs(funcs);
//   gotemplate::Template t("bird.cfg.template");
//   t.Funcs(funcs);
//   ... t.Execute(StoreClientValue(client));   // {{$c := getBGPConfig 4 .}}{{$c.NodeName}}
//
// Values templates get back: a store pair is a record with the fields Key and Value; an SRV
// record has Target, Port, Priority and Weight; datetime's value prints as Go's time text in
// local time ("2006-01-02 15:04:05.999999999 -0700 MST") and offers nothing more.

#include "confd/pkg/store/store.h"
#include "lib/std/errors/errors.h"
#include "platform/dns/resolver.h"
#include "platform/gotemplate/value.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::stdx::clock {
class Clock;
}  // namespace nerova::stdx::clock

namespace nerova::confd::tmpl {

/// The error of a key the store does not hold: "key does not exist: <key>".
class KeyError : public stdx::errors::ErrorInfo {
 public:
  explicit KeyError(std::string key) : key_(std::move(key)) {}
  std::string Message() const override { return "key does not exist: " + key_; }
  const std::string& Key() const { return key_; }

 private:
  std::string key_;
};

/// A template resource's keys and values under slash-separated keys. Safe to use from several
/// threads at once: the render cycle writes while templates read.
class KeyStore {
 public:
  void Set(std::string key, std::string value);
  void Del(std::string_view key);
  /// Removes every key.
  void Purge();

  bool Exists(std::string_view key) const;
  /// The pair under key; a KeyError when there is none.
  Result<store::KVPair> Get(std::string_view key) const;
  /// The value under key; when there is none, the first default, else a KeyError.
  Result<std::string> GetValue(std::string_view key, std::span<const std::string> defaults = {}) const;
  /// Every pair whose key matches the glob pattern (stdx::path::Match), sorted by key; a
  /// malformed pattern is an error.
  Result<std::vector<store::KVPair>> GetAll(std::string_view pattern) const;
  /// The values of GetAll(pattern), sorted as texts.
  Result<std::vector<std::string>> GetAllValues(std::string_view pattern) const;
  /// The names one level below path, unique and sorted.
  std::vector<std::string> List(std::string_view path) const;
  /// The names of the directories one level below path, unique and sorted.
  std::vector<std::string> ListDir(std::string_view path) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string, std::less<>> values_;
};

struct FuncMapOptions {
  /// Answers lookupIP and lookupSRV; without one both give empty lists.
  std::shared_ptr<platform::dns::Resolver> resolver{};
  /// The source of datetime; the real clock when null.
  const stdx::clock::Clock* clock = nullptr;
};

/// The general functions: base, split, json, jsonArray, dir, map, join, datetime, toUpper,
/// toLower, contains, replace, hasSuffix, lookupIP, lookupSRV, fileExists, base64Encode,
/// base64Decode and bgpFilterBIRDFuncs.
platform::gotemplate::FuncMap NewFuncMap(const FuncMapOptions& options = {});

/// Adds exists, get, gets, getv, getvs, ls and lsdir, reading keys.
void AddKeyStoreFuncs(platform::gotemplate::FuncMap& funcs, std::shared_ptr<const KeyStore> keys);

/// Adds getBGPConfig: (IP version, client) to the client's BirdBGPConfig.
void AddNerovaFuncs(platform::gotemplate::FuncMap& funcs);

/// client as a template value, the "." of a template resource's source.
platform::gotemplate::Value StoreClientValue(std::shared_ptr<store::StoreClient> client);

/// A store pair as a template value: a record with Key and Value.
platform::gotemplate::Value PairValue(const store::KVPair& pair);

}  // namespace nerova::confd::tmpl
