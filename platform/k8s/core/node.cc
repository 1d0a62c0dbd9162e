#include "platform/k8s/core/node.h"

#include "lib/std/json/json.h"
#include "lib/std/json/reader.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerova::platform::k8s::core {
namespace {

// The typed members of a node, described once for the codec; Node's hooks go through it so
// that they can add the raw document around it.
struct NodeView {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  NodeSpec spec{};
  NodeStatus status{};

  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Node", json::Inline(&NodeView::typeMeta),
                        json::Field("metadata", &NodeView::metadata, json::kOmitEmpty),
                        json::Field("spec", &NodeView::spec, json::kOmitEmpty),
                        json::Field("status", &NodeView::status, json::kOmitEmpty));
  }
};

// One member of the kept object that the write replaces, and its new value text.
struct Replacement {
  std::string_view key;
  std::string value;
};

// raw with each replaced member's value swapped for its new text (every occurrence of the key;
// appended when raw has none), other members kept byte for byte and in their order.
Result<std::string> ReplaceMembers(std::string_view raw, const std::vector<Replacement>& replacements) {
  NEROVA_TRY(stdx::json::Document document, stdx::json::Document::Parse(raw));
  const stdx::json::Value root = document.Root();
  if (root.GetKind() != stdx::json::Kind::kObject) {
    return Error::New("kept node object is not a JSON object");
  }
  std::string out = "{";
  stdx::json::Writer keyWriter(out);
  std::vector<bool> seen(replacements.size(), false);
  bool first = true;
  auto startMember = [&](std::string_view key) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    keyWriter.String(key);
    out.push_back(':');
  };
  root.ForEachMember([&](std::string_view key, const stdx::json::Value& value) {
    startMember(key);
    for (size_t i = 0; i < replacements.size(); ++i) {
      if (replacements[i].key == key) {
        out.append(replacements[i].value);
        seen[i] = true;
        return;
      }
    }
    out.append(value.Raw());
  });
  for (size_t i = 0; i < replacements.size(); ++i) {
    if (!seen[i]) {
      startMember(replacements[i].key);
      out.append(replacements[i].value);
    }
  }
  out.push_back('}');
  return out;
}

// The members of an encoded object as key and value text; empty for anything else.
std::map<std::string, std::string, std::less<>> Members(const stdx::json::Value& object) {
  std::map<std::string, std::string, std::less<>> members;
  object.ForEachMember([&](std::string_view key, const stdx::json::Value& value) {
    members.insert_or_assign(std::string(key), std::string(value.Raw()));
  });
  return members;
}

// The kept object (its bytes; empty when there is none) with the typed changes from before to after
// applied: a member whose encoding differs takes after's value, or goes when after leaves it
// out; members the record does not model and unchanged ones stay as they were.
template <class T>
Result<std::string> ApplyChanges(std::string_view kept, const T& before, const T& after) {
  NEROVA_TRY(std::string beforeText, stdx::json::Encode(before));
  NEROVA_TRY(std::string afterText, stdx::json::Encode(after));
  NEROVA_TRY(stdx::json::Document beforeDoc, stdx::json::Document::Parse(beforeText));
  NEROVA_TRY(stdx::json::Document afterDoc, stdx::json::Document::Parse(afterText));
  const auto old = Members(beforeDoc.Root());
  const auto changed = Members(afterDoc.Root());
  auto differs = [&](std::string_view key) {
    const auto a = old.find(key);
    const auto b = changed.find(key);
    return (a == old.end()) != (b == changed.end()) || (a != old.end() && a->second != b->second);
  };

  std::string out = "{";
  stdx::json::Writer keyWriter(out);
  bool first = true;
  auto add = [&](std::string_view key, std::string_view value) {
    if (!first) {
      out.push_back(',');
    }
    first = false;
    keyWriter.String(key);
    out.push_back(':');
    out.append(value);
  };
  std::set<std::string, std::less<>> written;
  std::optional<stdx::json::Document> keptDoc;
  if (!kept.empty()) {
    NEROVA_TRY(stdx::json::Document parsed, stdx::json::Document::Parse(kept));
    keptDoc.emplace(std::move(parsed));
    keptDoc->Root().ForEachMember([&](std::string_view key, const stdx::json::Value& value) {
      if (!differs(key)) {
        add(key, value.Raw());
        return;
      }
      written.emplace(key);
      if (const auto now = changed.find(key); now != changed.end()) {
        add(key, now->second);
      }
    });
  }
  // Changed members the kept object did not have, in the record's order.
  afterDoc.Root().ForEachMember([&](std::string_view key, const stdx::json::Value& value) {
    if (differs(key) && !written.contains(key)) {
      add(key, value.Raw());
    }
  });
  out.push_back('}');
  return out;
}

// The kept bytes of the member key of raw's root object; empty when there is none.
std::string_view KeptMember(const stdx::json::Document& document, std::string_view key) {
  std::string_view found;
  document.Root().ForEachMember([&](std::string_view name, const stdx::json::Value& value) {
    if (name == key) {
      found = value.Raw();
    }
  });
  return found;
}

Result<std::string> MergeIntoKept(const Node& node) {
  NodeView before;
  NEROVA_CHECK(stdx::json::DecodeInto(node.raw.text, before));
  NEROVA_TRY(stdx::json::Document document, stdx::json::Document::Parse(node.raw.text));
  std::vector<Replacement> replacements;
  NEROVA_TRY(std::string metadata, stdx::json::Encode(node.metadata));
  replacements.push_back({"metadata", std::move(metadata)});
  if (node.spec != before.spec) {
    NEROVA_TRY(std::string spec, ApplyChanges(KeptMember(document, "spec"), before.spec, node.spec));
    replacements.push_back({"spec", std::move(spec)});
  }
  if (node.status != before.status) {
    NEROVA_TRY(std::string status, ApplyChanges(KeptMember(document, "status"), before.status, node.status));
    replacements.push_back({"status", std::move(status)});
  }
  return ReplaceMembers(node.raw.text, replacements);
}

}  // namespace

void JsonEncode(stdx::json::Writer& w, const Node& value) {
  if (value.raw.text.empty()) {
    w.Write(NodeView{value.typeMeta, value.metadata, value.spec, value.status});
    return;
  }
  auto merged = MergeIntoKept(value);
  if (!merged) {
    w.Fail(std::move(merged).error());
    return;
  }
  w.Write(stdx::json::RawJson{std::move(*merged)});
}

Result<void> JsonDecode(const stdx::json::Value& node, Node& value) {
  if (node.IsNull()) {
    return Ok();  // null keeps the value, as for every other record
  }
  NodeView view{std::move(value.typeMeta), std::move(value.metadata), std::move(value.spec), std::move(value.status)};
  Result<void> decoded = stdx::json::DecodeValue(node, view);
  value.typeMeta = std::move(view.typeMeta);
  value.metadata = std::move(view.metadata);
  value.spec = std::move(view.spec);
  value.status = std::move(view.status);
  if (!decoded) {
    // Wrapped so that the field path found inside the node stays in the message (a bare type
    // error from a hook would have its context replaced by the enclosing one).
    return Error::Wrap(std::move(decoded).error(), "decoding node");
  }
  value.raw.text.assign(node.Raw());
  return Ok();
}

}  // namespace nerova::platform::k8s::core

// Each record's codec, compiled here once for every file that reads or writes the record.
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NodeSpec);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NodeAddress);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NodeCondition);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NodeStatus);
NEROVA_JSON_CODEC_DEFINE(nerova::platform::k8s::core::NodeList);
