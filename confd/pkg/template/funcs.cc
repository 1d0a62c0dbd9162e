/*
 * Builds the function tables that confd templates call. NewFuncMap makes the general table for
 * text, paths, JSON, DNS and BGP filters, and the two Add functions write further entries into an
 * existing table, where an equal name replaces the earlier entry. Store pairs cross into templates
 * through PairValue and come back through PairFrom, so both must agree on the record's field
 * names. The client handle made by StoreClientValue is opaque to templates and is unwrapped only
 * by getBGPConfig. Failures that should stop a render are returned as errors, while DNS failures
 * turn into empty lists.
 */
#include "confd/pkg/bgpfilter/bgpfilter.h"
#include "confd/pkg/template/template.h"

#include "lib/logrusr/rate_limited_logger.h"
#include "lib/std/clock/clock.h"
#include "lib/std/gofmt/case.h"
#include "lib/std/gofmt/split.h"
#include "lib/std/gofmt/utf8.h"
#include "lib/std/hash/encoding.h"
#include "lib/std/json/go_syntax.h"
#include "lib/std/path/path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace nerova::confd::tmpl {
namespace {

namespace gt = platform::gotemplate;

// Go's strings.Replace: the first n occurrences of old (all when n < 0); an empty old matches
// before every rune and at the end.
std::string Replace(std::string_view s, std::string_view old, std::string_view with, int64_t n) {
  if (old == with || n == 0) {
    return std::string(s);
  }
  size_t count = 0;
  if (old.empty()) {
    // An empty old has one place before each rune and one at the end: "añb" has 3 runes and so 4
    // places, counted in runes and not in bytes.
    count = stdx::gofmt::RuneCount(s) + 1;
  } else {
    // The search resumes after the whole match, so matches never overlap: "aa" is found once in
    // "aaa".
    for (size_t at = s.find(old); at != std::string_view::npos; at = s.find(old, at + old.size())) {
      ++count;
    }
  }
  if (count == 0) {
    return std::string(s);
  }
  // A negative or too large n becomes the real count, so the loop below never looks for a match
  // that is not there: "aaaa" with n = 9 is cut to 4. The sign is tested first because the cast
  // would turn a negative n into a huge number.
  if (n < 0 || count < static_cast<uint64_t>(n)) {
    n = static_cast<int64_t>(count);
  }
  std::string out;
  size_t start = 0;
  for (int64_t i = 0; i < n; ++i) {
    size_t j = start;
    if (old.empty()) {
      // The first round inserts before the first rune, and each later round steps over one whole
      // rune. For "ab" with "-" and n = 2, round 0 writes "-", round 1 writes "a-", and the rest
      // "b" gives "-a-b".
      if (i > 0) {
        j += stdx::gofmt::DecodeRune(s.substr(start)).size;
      }
    } else {
      // The position found is relative to start, so it is added to j, which already holds start.
      j += s.substr(start).find(old);
    }
    out.append(s.substr(start, j - start));
    out.append(with);
    start = j + old.size();
  }
  out.append(s.substr(start));
  return out;
}

// Go's strings.Split, but an empty text cut by an empty separator gives no pieces.
std::vector<std::string> Split(std::string_view s, std::string_view separator) {
  std::vector<std::string> pieces;
  if (s.empty() && separator.empty()) {
    return pieces;
  }
  for (const std::string_view piece : stdx::gofmt::Split(s, separator)) {
    pieces.emplace_back(piece);
  }
  return pieces;
}

// The text of Go's json.Unmarshal refusing a value of another kind at the top.
Error WrongJsonKind(const gt::Value& v, std::string_view goType) {
  // Numbers reach the default branch and keep this word. A JSON null does not get here, because
  // both callers return before that on a nil value.
  std::string_view kind = "number";
  switch (v.GetKind()) {
    case gt::Kind::kBool:
      kind = "bool";
      break;
    case gt::Kind::kString:
      kind = "string";
      break;
    case gt::Kind::kList:
      kind = "array";
      break;
    case gt::Kind::kMap:
      kind = "object";
      break;
    default:
      break;
  }
  return Error::New(fmt::format("json: cannot unmarshal {} into Go value of type {}", kind, goType));
}

// text as one JSON value; malformed text fails with Go's words for it.
Result<gt::Value> ParseJson(const std::string& text) {
  // The syntax check runs first so that malformed text is reported in its wording; only text that
  // passes goes on to the engine's parser.
  if (auto fault = stdx::json::JsonSyntaxFault(text)) {
    return Error::New(std::move(*fault));
  }
  return gt::ParseJson(text);
}

// Accepts an object or null at the top level. The text "[1]" is valid JSON but fails with "json:
// cannot unmarshal array into Go value of type map[string]interface {}".
Result<gt::Value> JsonObject(const std::string& text) {
  NEROVA_TRY(gt::Value v, ParseJson(text));
  if (v.IsNil()) {
    return gt::Value(gt::Map{});  // Go's nil map, which prints as map[]
  }
  if (v.GetKind() != gt::Kind::kMap) {
    return WrongJsonKind(v, "map[string]interface {}");
  }
  return v;
}

// The array counterpart of JsonObject: null gives an empty list, and "{}" fails as an object that
// cannot go into []interface {}.
Result<gt::Value> JsonArray(const std::string& text) {
  NEROVA_TRY(gt::Value v, ParseJson(text));
  if (v.IsNil()) {
    return gt::Value(gt::List{});
  }
  if (v.GetKind() != gt::Kind::kList) {
    return WrongJsonKind(v, "[]interface {}");
  }
  return v;
}

// Takes keys and values in turn, so an odd number of arguments is an error and no arguments give
// an empty map. The arguments "a" 1 "b" "x" "a" 2 give a = 2 and b = "x".
Result<gt::Value> MakeMap(std::span<const gt::Value> args) {
  if (args.size() % 2 != 0) {
    return Error::New("invalid map call");
  }
  gt::Map map;
  for (size_t i = 0; i < args.size(); i += 2) {
    // Only keys are checked, and this must come before AsString below; values may be of any kind.
    if (args[i].GetKind() != gt::Kind::kString) {
      return Error::New("map keys must be strings");
    }
    // A repeated key keeps its last value.
    map.insert_or_assign(args[i].AsString(), args[i + 1]);
  }
  return gt::Value(std::move(map));
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

// A point in time that prints as Go's time text.
class TimeObject final : public gt::Object {
 public:
  // The text is made once here, so the value prints the same however often a template uses it.
  explicit TimeObject(stdx::clock::WallTime t) : text_(logrusr::TimeString(t)) {}
  std::string TypeName() const override { return "time.Time"; }
  // No name resolves, so a template can print the time but cannot reach into it, as with
  // datetime.Year.
  std::optional<gt::Value> Field(std::string_view) const override { return std::nullopt; }
  std::optional<std::string> Text() const override { return text_; }

 private:
  std::string text_;
};

// A path that leads through a regular file fails with ENOTDIR and so counts as existing, while an
// empty path fails with ENOENT and does not. errno is read only after stat has failed, when its
// value is meaningful.
bool FileExists(const std::string& path) {
  struct stat st {};
  // As Go's os.IsNotExist: only a missing entry counts as absent.
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::vector<std::string> LookupIP(platform::dns::Resolver* resolver, const std::string& name) {
  if (resolver == nullptr) {
    return {};
  }
  auto ips = resolver->LookupIP(Context::Background(), name);
  if (!ips) {
    return {};
  }
  std::sort(ips->begin(), ips->end());
  return std::move(*ips);
}

// The order of the Add calls is the order in which the record prints, for example {a.nerova.test.
// 9000 2 3}.
gt::Value SrvValue(const platform::dns::SrvRecord& r) {
  auto record = std::make_shared<gt::Record>("net.SRV");
  record->Add("Target", r.target).Add("Port", r.port).Add("Priority", r.priority).Add("Weight", r.weight);
  return gt::Value(std::move(record));
}

// Like LookupIP, gives an empty list when there is no resolver or the look-up fails, and otherwise
// puts the records in a fixed order.
gt::Value LookupSRV(platform::dns::Resolver* resolver, const std::string& service, const std::string& proto,
                    const std::string& name) {
  if (resolver == nullptr) {
    return gt::Value(gt::List{});
  }
  // With service and proto both empty, name is queried as it stands; "bgp", "tcp" and
  // "nerova.test" give "_bgp._tcp.nerova.test".
  const std::string query = service.empty() && proto.empty() ? name : fmt::format("_{}._{}.{}", service, proto, name);
  auto records = resolver->LookupSrv(Context::Background(), query);
  if (!records) {
    return gt::Value(gt::List{});
  }
  struct Keyed {
    std::string key;
    platform::dns::SrvRecord record;
  };
  std::vector<Keyed> keyed;
  for (auto& r : *records) {
    if (!r.target.ends_with('.')) {
      r.target += '.';  // names come back absolute, as Go's resolver gives them
    }
    // The key is built after the dot is added, so targets with and without one sort alike. Its
    // numbers compare as text: port 443 with priority 1 and weight 1 ends in "44311", which sorts
    // before "8011" for port 80.
    keyed.push_back({fmt::format("{}{}{}{}", r.target, r.port, r.priority, r.weight), r});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
  gt::List list;
  for (const Keyed& k : keyed) {
    list.push_back(SrvValue(k.record));
  }
  return gt::Value(std::move(list));
}

Result<std::string> Base64Decode(const std::string& text) { return stdx::hash::Base64Decode(text); }

// A store pair back from a template value: a record with texts Key and Value.
Result<store::KVPair> PairFrom(const gt::Value& v) {
  // The kind is tested first because AsObject is meant for objects only. The record's type name is
  // not looked at: any object with the two texts passes, which includes what get and gets return.
  if (v.GetKind() == gt::Kind::kObject) {
    auto key = v.AsObject().Field("Key");
    auto value = v.AsObject().Field("Value");
    if (key && value && key->GetKind() == gt::Kind::kString && value->GetKind() == gt::Kind::kString) {
      return store::KVPair{key->AsString(), value->AsString()};
    }
  }
  return Error::New(fmt::format("wrong type for value; expected memkv.KVPair; got {}", v.TypeName()));
}

// Turns each list item back into a store pair before the filter code runs. The first item that is
// not a pair fails the whole call, so no functions come out for a partly valid list.
Result<std::vector<std::string>> BGPFilterBIRDFuncs(const gt::List& items, int version) {
  std::vector<store::KVPair> pairs;
  pairs.reserve(items.size());
  for (const gt::Value& item : items) {
    NEROVA_TRY(store::KVPair pair, PairFrom(item));
    pairs.push_back(std::move(pair));
  }
  return bgpfilter::BGPFilterBIRDFuncs(pairs, version);
}

// The store client handle templates get as ".".
class StoreClientObject final : public gt::Object {
 public:
  explicit StoreClientObject(std::shared_ptr<store::StoreClient> client) : client_(std::move(client)) {}
  std::string TypeName() const override { return "*cache.client"; }
  std::optional<gt::Value> Field(std::string_view) const override { return std::nullopt; }
  // Const, yet it hands out a mutable client: getBGPConfig sees the handle only through a const
  // reference, but has to call a non-const method on the client.
  store::StoreClient& Client() const { return *client_; }

 private:
  std::shared_ptr<store::StoreClient> client_;
};

// Keeps the order of the pairs, so gets shows them in the order in which the key store returned
// them.
gt::List PairValues(const std::vector<store::KVPair>& pairs) {
  gt::List list;
  list.reserve(pairs.size());
  for (const auto& pair : pairs) {
    list.push_back(PairValue(pair));
  }
  return list;
}

}  // namespace

// PairFrom looks up these two field names, and templates use them too, so a rename has to be made
// in all of them.
gt::Value PairValue(const store::KVPair& pair) {
  auto record = std::make_shared<gt::Record>("memkv.KVPair");
  record->Add("Key", pair.key).Add("Value", pair.value);
  return gt::Value(std::move(record));
}

// Every option may be left out: no clock means the real one, and no resolver means that the DNS
// functions return empty lists.
gt::FuncMap NewFuncMap(const FuncMapOptions& options) {
  // The pointer is captured by datetime without ownership, so a clock passed in must outlive the
  // table and any copies of its functions.
  const stdx::clock::Clock* clock = options.clock != nullptr ? options.clock : &stdx::clock::RealClock();
  std::shared_ptr<platform::dns::Resolver> resolver = options.resolver;
  gt::FuncMap funcs;
  funcs["base"] = gt::MakeFunction([](std::string p) { return stdx::path::Base(p); });
  funcs["split"] = gt::MakeFunction([](std::string s, std::string sep) { return Split(s, sep); });
  funcs["json"] = gt::MakeFunction([](std::string text) { return JsonObject(text); });
  funcs["jsonArray"] = gt::MakeFunction([](std::string text) { return JsonArray(text); });
  funcs["dir"] = gt::MakeFunction([](std::string p) { return stdx::path::Dir(p); });
  // Written out by hand because it takes any number of arguments of any type; MakeMap checks their
  // count and the keys itself.
  funcs["map"] = gt::Function{.params = {}, .variadic = gt::Type::kAny, .call = MakeMap};
  funcs["join"] = gt::MakeFunction([](std::vector<std::string> items, std::string sep) { return Join(items, sep); });
  // The clock is read on each call and not when the table is built, so two calls in one template
  // may print different times.
  funcs["datetime"] = gt::MakeFunction([clock]() { return gt::Value(std::make_shared<TimeObject>(clock->Now())); });
  funcs["toUpper"] = gt::MakeFunction([](std::string s) { return stdx::gofmt::ToUpper(s); });
  funcs["toLower"] = gt::MakeFunction([](std::string s) { return stdx::gofmt::ToLower(s); });
  funcs["contains"] = gt::MakeFunction(
      [](std::string s, std::string part) { return s.find(part) != std::string::npos; });
  funcs["replace"] = gt::MakeFunction(
      [](std::string s, std::string old, std::string with, int64_t n) { return Replace(s, old, with, n); });
  funcs["hasSuffix"] = gt::MakeFunction([](std::string s, std::string suffix) { return s.ends_with(suffix); });
  // The capture shares ownership, which keeps the resolver alive as long as this function exists,
  // even after the options are gone.
  funcs["lookupIP"] = gt::MakeFunction([resolver](std::string name) { return LookupIP(resolver.get(), name); });
  funcs["lookupSRV"] = gt::MakeFunction([resolver](std::string service, std::string proto, std::string name) {
    return LookupSRV(resolver.get(), service, proto, name);
  });
  funcs["fileExists"] = gt::MakeFunction([](std::string p) { return FileExists(p); });
  funcs["base64Encode"] = gt::MakeFunction([](std::string s) { return stdx::hash::Base64Encode(s); });
  funcs["base64Decode"] = gt::MakeFunction([](std::string s) { return Base64Decode(s); });
  funcs["bgpFilterBIRDFuncs"] =
      gt::MakeFunction([](gt::List pairs, int version) { return BGPFilterBIRDFuncs(pairs, version); });
  return funcs;
}

// The functions share ownership of the store and read it when called, so values set after this
// call are seen by later renders. Access is const: templates can look keys up but not change them.
void AddKeyStoreFuncs(gt::FuncMap& funcs, std::shared_ptr<const KeyStore> keys) {
  funcs["exists"] = gt::MakeFunction([keys](std::string key) { return keys->Exists(key); });
  // A missing key is an error here and ends the render; getv is the variant that can fall back to
  // a default.
  funcs["get"] = gt::MakeFunction([keys](std::string key) -> Result<gt::Value> {
    NEROVA_TRY(store::KVPair pair, keys->Get(key));
    return PairValue(pair);
  });
  funcs["gets"] = gt::MakeFunction([keys](std::string pattern) -> Result<gt::Value> {
    NEROVA_TRY(std::vector<store::KVPair> pairs, keys->GetAll(pattern));
    return gt::Value(PairValues(pairs));
  });
  // Spelled out because it takes one required key and then any number of default texts.
  funcs["getv"] = gt::Function{
      .params = {gt::Type::kString},
      .variadic = gt::Type::kString,
      .call = [keys](std::span<const gt::Value> args) -> Result<gt::Value> {
        std::vector<std::string> defaults;
        // Skipping the first argument relies on the required parameter declared above; with no
        // arguments at all, both this and args[0] would be out of range.
        for (const gt::Value& v : args.subspan(1)) {
          defaults.push_back(v.AsString());
        }
        NEROVA_TRY(std::string value, keys->GetValue(args[0].AsString(), defaults));
        return gt::Value(std::move(value));
      }};
  funcs["getvs"] = gt::MakeFunction([keys](std::string pattern) { return keys->GetAllValues(pattern); });
  funcs["ls"] = gt::MakeFunction([keys](std::string p) { return keys->List(p); });
  funcs["lsdir"] = gt::MakeFunction([keys](std::string p) { return keys->ListDir(p); });
}

// Adds getBGPConfig, called as getBGPConfig 4 . when the template's data is the client handle. An
// error from the client passes through and stops the render.
void AddNerovaFuncs(gt::FuncMap& funcs) {
  funcs["getBGPConfig"] = gt::MakeFunction([](int version, gt::Value client) -> Result<gt::Value> {
    // The kind test guards AsObject, and the cast then gives null for other objects, such as a
    // pair record. Nil, texts, maps and foreign objects thus all end in the same error.
    const StoreClientObject* handle =
        client.GetKind() == gt::Kind::kObject ? dynamic_cast<const StoreClientObject*>(&client.AsObject()) : nullptr;
    if (handle == nullptr) {
      return Error::New("client does not support GetBirdBGPConfig");
    }
    NEROVA_TRY(std::shared_ptr<const store::BirdBGPConfig> config, handle->Client().GetBirdBGPConfig(version));
    return store::TemplateValue(std::move(config));
  });
}

gt::Value StoreClientValue(std::shared_ptr<store::StoreClient> client) {
  return gt::Value(std::make_shared<StoreClientObject>(std::move(client)));
}

}  // namespace nerova::confd::tmpl
