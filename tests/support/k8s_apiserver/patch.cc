// tests/support/k8s_apiserver/patch.cc: the three patch formats the server applies: JSON merge
// patch (RFC 7386), JSON patch (RFC 6902) and strategic merge patch of the built-in kinds.

#include "tests/support/k8s_apiserver/server_internal.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace nerova::tests::k8s_apiserver::internal {
namespace {

// Malformed is for a patch that is wrong in itself, whatever object it meets; NotApplicable is for
// a well-formed patch that does not fit the target at hand.
PatchFailure Malformed(std::string message) { return {PatchFailure::kMalformed, std::move(message)}; }
PatchFailure NotApplicable(std::string message) { return {PatchFailure::kNotApplicable, std::move(message)}; }

// ---- JSON patch

// The reference tokens of a JSON pointer ("" is the whole document).
std::optional<std::vector<std::string>> PointerTokens(std::string_view pointer) {
  // No tokens means the whole document, while nullopt means the text is no pointer at all, so
  // callers must tell the two apart.
  std::vector<std::string> tokens;
  if (pointer.empty()) {
    return tokens;
  }
  if (pointer.front() != '/') {
    return std::nullopt;
  }
  std::string token;
  // The index runs one past the end so that the last token is pushed too: "/a/b" gives "a" and
  // "b", and "/" gives one empty token, which names the key "".
  for (size_t i = 1; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(token));
      token.clear();
    } else if (pointer[i] == '~') {
      // "~" must introduce "~0" (a tilde) or "~1" (a slash). Decoding in a single pass matters:
      // "~01" becomes "~1" and is not decoded again into a slash.
      if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) {
        return std::nullopt;
      }
      token += pointer[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      token += pointer[i];
    }
  }
  return tokens;
}

// An array index token: decimal digits without a leading zero.
std::optional<size_t> IndexOf(const std::string& token) {
  // At most nine digits are accepted, so std::stoul below can neither overflow nor throw. "0" is
  // an index, while "01", "-" and "" are not.
  if (token.empty() || (token.size() > 1 && token[0] == '0') ||
      !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; }) || token.size() > 9) {
    return std::nullopt;
  }
  return static_cast<size_t>(std::stoul(token));
}

// The value the tokens name, or null when there is none.
Json* Resolve(Json& doc, const std::vector<std::string>& tokens, size_t count) {
  // count lets a caller walk all the tokens or stop one short to reach the parent; a count of 0
  // yields the document itself. The pointer refers into doc, so it must not be used after a change
  // that moves or removes that value.
  Json* at = &doc;
  for (size_t i = 0; i < count; ++i) {
    const std::string& token = tokens[i];
    if (at->is_object()) {
      auto it = at->find(token);
      if (it == at->end()) {
        return nullptr;
      }
      at = &*it;
    } else if (at->is_array()) {
      auto index = IndexOf(token);
      if (!index || *index >= at->size()) {
        return nullptr;
      }
      at = &(*at)[*index];
    } else {
      return nullptr;
    }
  }
  return at;
}

std::optional<PatchFailure> Add(Json& doc, const std::vector<std::string>& tokens, Json value, std::string_view path,
                                std::string_view op) {
  // With the empty pointer there is no parent to insert into, so the value becomes the whole
  // document.
  if (tokens.empty()) {
    doc = std::move(value);
    return std::nullopt;
  }
  Json* parent = Resolve(doc, tokens, tokens.size() - 1);
  const std::string& last = tokens.back();
  // Adding to an object overwrites an existing key, but only the last token may be new: a missing
  // parent is a failure and is not created.
  if (parent != nullptr && parent->is_object()) {
    (*parent)[last] = std::move(value);
    return std::nullopt;
  }
  if (parent != nullptr && parent->is_array()) {
    if (last == "-") {
      parent->push_back(std::move(value));
      return std::nullopt;
    }
    auto index = IndexOf(last);
    // An index equal to the size is allowed and appends: in a list of two items, 2 adds at the end
    // and 3 is refused. Later items shift up by one.
    if (index && *index <= parent->size()) {
      parent->insert(parent->begin() + static_cast<std::ptrdiff_t>(*index), std::move(value));
      return std::nullopt;
    }
  }
  return NotApplicable(fmt::format("{} operation does not apply: the path {:?} names no place in the object", op, path));
}

std::optional<PatchFailure> Remove(Json& doc, const std::vector<std::string>& tokens, std::string_view path,
                                   std::string_view op, Json* removed = nullptr) {
  // The root has no parent to be erased from, so an empty pointer gives null and ends in the
  // failure below. It also means tokens.back() is only reached when there is a token.
  Json* parent = tokens.empty() ? nullptr : Resolve(doc, tokens, tokens.size() - 1);
  if (parent != nullptr && parent->is_object() && parent->contains(tokens.back())) {
    // A move passes removed to keep the value, which has to be taken out before the erase destroys
    // it.
    if (removed != nullptr) {
      *removed = std::move((*parent)[tokens.back()]);
    }
    parent->erase(tokens.back());
    return std::nullopt;
  }
  if (parent != nullptr && parent->is_array()) {
    auto index = IndexOf(tokens.back());
    if (index && *index < parent->size()) {
      if (removed != nullptr) {
        *removed = std::move((*parent)[*index]);
      }
      parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(*index));
      return std::nullopt;
    }
  }
  return NotApplicable(fmt::format("{} operation does not apply: the object has no value at {:?}", op, path));
}

// ---- Strategic merge

// The key that identifies the items of a list the built-in kinds merge item by item, or "" for
// a list that a patch replaces whole. parent is the field above the list ("containers" for a
// container's ports, "spec" for a service's).
std::string MergeKey(std::string_view kind, std::string_view parent, std::string_view field) {
  // These lists merge by the same key wherever they appear, whatever the kind or parent.
  if (field == "containers" || field == "initContainers" || field == "ephemeralContainers" || field == "env" ||
      field == "volumes" || field == "imagePullSecrets" || field == "secrets") {
    return "name";
  }
  if (field == "volumeMounts") {
    return "mountPath";
  }
  if (field == "conditions") {
    return "type";
  }
  if (field == "ownerReferences") {
    return "uid";
  }
  if (field == "ports") {
    // MergeList passes its own field down as the parent, so a container's ports arrive here with
    // "containers" and merge by containerPort. The ports of a Service's spec use port, and in any
    // other place the list is replaced whole.
    if (parent == "containers" || parent == "initContainers" || parent == "ephemeralContainers") {
      return "containerPort";
    }
    if (kind == "Service" && parent == "spec") {
      return "port";
    }
    return "";
  }
  if (kind == "Node" && field == "addresses") {
    return "type";
  }
  if (kind == "Pod" && (field == "podIPs" || field == "hostIPs")) {
    return "ip";
  }
  return "";
}

// Lists of plain values that a patch adds to instead of replacing.
bool MergesValues(std::string_view field) { return field == "finalizers"; }

// Declared ahead because MergeMap and MergeList call each other as they descend.
std::optional<PatchFailure> MergeMap(Json& target, const Json& patch, std::string_view kind, std::string_view parent);

bool IsDeleteDirective(const Json& value) {
  // The contains check must come first: operator[] on a const value requires the key to exist.
  return value.is_object() && value.contains("$patch") && value["$patch"] == "delete";
}

std::optional<PatchFailure> MergeList(Json& target, const Json& patch, std::string_view kind, std::string_view field,
                                      const std::string& key) {
  if (!target.is_array()) {
    target = Json::array();
  }
  // The replace directive is looked for before anything is merged, so its position in the list
  // does not matter: [{name: b}, {$patch: replace}] over [{name: a}] gives [{name: b}]. With no
  // other items the list becomes empty.
  for (const Json& item : patch) {
    if (item.is_object() && item.contains("$patch") && item["$patch"] == "replace") {
      Json replaced = Json::array();
      for (const Json& other : patch) {
        // The directive item is recognised by its address and only marks the list; neither it nor
        // a delete item adds an element to the result.
        if (&other == &item || IsDeleteDirective(other)) {
          continue;
        }
        // Each item is merged into an empty object instead of copied, so that nulls and directives
        // nested in it are carried out and not stored. The target is assigned only once all items
        // have succeeded.
        Json fresh = Json::object();
        if (auto failure = MergeMap(fresh, other, kind, field)) {
          return failure;
        }
        replaced.push_back(std::move(fresh));
      }
      target = std::move(replaced);
      return std::nullopt;
    }
  }
  for (const Json& item : patch) {
    // A delete item needs the merge key as well, since the key is what finds its victim.
    if (!item.is_object() || !item.contains(key)) {
      return Malformed(fmt::format("an item of {} has no merge key {:?}", field, key));
    }
    auto same = std::find_if(target.begin(), target.end(), [&](const Json& existing) {
      return existing.is_object() && existing.contains(key) && existing[key] == item[key];
    });
    if (IsDeleteDirective(item)) {
      // Deleting an item that is not there counts as done, so the same patch can be applied twice.
      if (same != target.end()) {
        target.erase(same);
      }
      continue;
    }
    if (same == target.end()) {
      // push_back may invalidate iterators, so same is taken anew from the end. The empty object
      // gets its merge key from the merge below, which lets a later patch item with the same key
      // find it and merge into it.
      target.push_back(Json::object());
      same = target.end() - 1;
    }
    if (auto failure = MergeMap(*same, item, kind, field)) {
      return failure;
    }
  }
  return std::nullopt;
}

std::optional<PatchFailure> MergeMap(Json& target, const Json& patch, std::string_view kind, std::string_view parent) {
  // Only the items of a replaced list can arrive here as something other than an object; the other
  // callers pass objects.
  if (!patch.is_object()) {
    target = patch;
    return std::nullopt;
  }
  if (!target.is_object()) {
    target = Json::object();
  }
  if (auto directive = patch.find("$patch"); directive != patch.end()) {
    if (*directive == "replace") {
      Json fresh = Json::object();
      // The directive is dropped from the copy, otherwise the recursive call would take this
      // branch again without end. Building in fresh discards each old field and leaves the target
      // as it was if the merge fails.
      Json rest = patch;
      rest.erase("$patch");
      if (auto failure = MergeMap(fresh, rest, kind, parent)) {
        return failure;
      }
      target = std::move(fresh);
      return std::nullopt;
    }
    if (*directive != "merge" && *directive != "delete") {
      return Malformed(fmt::format("unknown patch directive {}", DumpJson(*directive)));
    }
  }
  if (auto retain = patch.find("$retainKeys"); retain != patch.end()) {
    if (!retain->is_array()) {
      return Malformed("$retainKeys is not a list");
    }
    // Pruning comes before the patch's own fields are merged: with {a, b} in the target and
    // $retainKeys [a], b goes and a stays to be merged. erase returns the next iterator, so the
    // loop advances only when it keeps a field.
    for (auto it = target.begin(); it != target.end();) {
      if (std::find(retain->begin(), retain->end(), it.key()) == retain->end()) {
        it = target.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [field, value] : patch.items()) {
    // These keys are instructions, not fields; without the skip they would be stored in the
    // object.
    if (field == "$patch" || field == "$retainKeys" || field.starts_with("$setElementOrder/")) {
      continue;
    }
    // The name of the list follows the slash: "$deleteFromPrimitiveList/finalizers" with ["a"]
    // turns finalizers ["a", "b"] into ["b"]. A target without that list is left alone.
    if (constexpr std::string_view kDeleteFrom = "$deleteFromPrimitiveList/"; field.starts_with(kDeleteFrom)) {
      std::string list = field.substr(kDeleteFrom.size());
      if (!value.is_array()) {
        return Malformed(fmt::format("{} is not a list", field));
      }
      if (auto it = target.find(list); it != target.end() && it->is_array()) {
        Json kept = Json::array();
        for (const Json& element : *it) {
          if (std::find(value.begin(), value.end(), element) == value.end()) {
            kept.push_back(element);
          }
        }
        *it = std::move(kept);
      }
      continue;
    }
    // This comes before the object case, so a nested delete directive removes the whole field and
    // is not merged into it.
    if (value.is_null() || IsDeleteDirective(value)) {
      target.erase(field);
      continue;
    }
    if (value.is_object()) {
      // target[field] creates a null for a missing field, which the recursive call turns into an
      // object. The field goes down as the parent, which MergeKey needs to tell one ports list
      // from another.
      if (auto failure = MergeMap(target[field], value, kind, field)) {
        return failure;
      }
      continue;
    }
    if (value.is_array()) {
      if (std::string key = MergeKey(kind, parent, field); !key.empty()) {
        if (auto failure = MergeList(target[field], value, kind, field, key)) {
          return failure;
        }
        continue;
      }
      if (MergesValues(field)) {
        Json& list = target[field];
        if (!list.is_array()) {
          list = Json::array();
        }
        // The result is a union in which existing values keep their place: ["a"] patched with
        // ["a", "b"] gives ["a", "b"].
        for (const Json& element : value) {
          if (std::find(list.begin(), list.end(), element) == list.end()) {
            list.push_back(element);
          }
        }
        continue;
      }
    }
    // Scalars and lists without a merge rule overwrite what was there.
    target[field] = value;
  }
  return std::nullopt;
}

}  // namespace

// Works by recursion on objects; everything else, lists included, replaces the target whole.
// Merging into a fresh object rather than copying keeps nulls out of the result: {a: {b: null}}
// applied to {} gives {a: {}}.
void ApplyMergePatch(Json& target, const Json& patch) {
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  if (!target.is_object()) {
    target = Json::object();
  }
  for (const auto& [key, value] : patch.items()) {
    if (value.is_null()) {
      target.erase(key);
    } else {
      ApplyMergePatch(target[key], value);
    }
  }
}

// Operations run in order on target itself, each seeing the result of those before it. A failure
// stops the run but does not undo earlier operations, so a caller that needs all or nothing must
// pass a copy.
std::optional<PatchFailure> ApplyJsonPatch(Json& target, const Json& patch) {
  if (!patch.is_array()) {
    return Malformed("a JSON patch is a list of operations");
  }
  for (const Json& operation : patch) {
    if (!operation.is_object() || !operation.contains("op") || !operation["op"].is_string() ||
        !operation.contains("path") || !operation["path"].is_string()) {
      return Malformed(fmt::format("operation {} has no op or path", DumpJson(operation)));
    }
    const std::string op = operation["op"].get<std::string>();
    const std::string path = operation["path"].get<std::string>();
    auto tokens = PointerTokens(path);
    if (!tokens) {
      return Malformed(fmt::format("{:?} is not a JSON pointer", path));
    }
    const bool needsValue = op == "add" || op == "replace" || op == "test";
    // Only presence is checked, because null is a legitimate value to add, replace with or test
    // for.
    if (needsValue && !operation.contains("value")) {
      return Malformed(fmt::format("{} operation at {:?} has no value", op, path));
    }
    std::optional<std::vector<std::string>> from;
    if (op == "move" || op == "copy") {
      // The order of the tests matters: from is read as a string only once it is known to be one,
      // and the assignment keeps the parsed tokens for the operation below.
      if (!operation.contains("from") || !operation["from"].is_string() ||
          !(from = PointerTokens(operation["from"].get<std::string>()))) {
        return Malformed(fmt::format("{} operation at {:?} has no valid from", op, path));
      }
    }
    std::optional<PatchFailure> failure;
    if (op == "add") {
      failure = Add(target, *tokens, operation["value"], path, op);
    } else if (op == "remove") {
      failure = Remove(target, *tokens, path, op);
    } else if (op == "replace") {
      Json* at = Resolve(target, *tokens, tokens->size());
      if (at == nullptr) {
        failure = NotApplicable(fmt::format("replace operation does not apply: the object has no value at {:?}", path));
      } else {
        *at = operation["value"];
      }
    } else if (op == "move") {
      const std::string fromText = operation["from"].get<std::string>();
      // A value cannot move into itself. The added slash keeps siblings apart: "/a" may move to
      // "/ab" but not to "/a/b".
      if (path.starts_with(fromText + "/")) {
        return NotApplicable(fmt::format("move operation does not apply: {:?} is inside {:?}", path, fromText));
      }
      Json moved;
      // The removal comes first, so path is resolved in the document without the value: moving
      // "/0" to "/2" in [a, b, c] leaves [b, c], and then adds at 2 to give [b, c, a].
      failure = Remove(target, *from, fromText, op, &moved);
      if (!failure) {
        failure = Add(target, *tokens, std::move(moved), path, op);
      }
    } else if (op == "copy") {
      Json* source = Resolve(target, *from, from->size());
      if (source == nullptr) {
        failure = NotApplicable(fmt::format("copy operation does not apply: the object has no value at {:?}",
                                            operation["from"].get<std::string>()));
      } else {
        // The source is copied before Add changes the document, since the insertion may move the
        // very value that source points to.
        failure = Add(target, *tokens, Json(*source), path, op);
      }
    } else if (op == "test") {
      Json* at = Resolve(target, *tokens, tokens->size());
      if (at == nullptr || *at != operation["value"]) {
        failure = NotApplicable(fmt::format("test operation failed: the value at {:?} is not {}", path,
                                            DumpJson(operation["value"])));
      }
    } else {
      return Malformed(fmt::format("unknown JSON patch operation {:?}", op));
    }
    if (failure) {
      return failure;
    }
  }
  return std::nullopt;
}

std::optional<PatchFailure> ApplyStrategicMergePatch(Json& target, const Json& patch, std::string_view kind) {
  if (!patch.is_object()) {
    return Malformed("a strategic merge patch is a JSON object");
  }
  // The top level has no field above it, hence the empty parent; the first step down into spec
  // makes it "spec".
  return MergeMap(target, patch, kind, "");
}

}  // namespace nerova::tests::k8s_apiserver::internal
