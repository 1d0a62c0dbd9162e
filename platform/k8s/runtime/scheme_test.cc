/*
 * Exercises registering, making, decoding and encoding through a scheme, its field-label rules,
 * and the holder that wraps plain records. Each scheme test builds its own local Scheme, so no
 * registration carries over between tests and the process-wide scheme is not touched. Two local
 * records share the described name Widget, the second serving to collide with the first. Within a
 * test the steps build on each other, above all in the codec test, where the order of
 * registrations is part of what is checked.
 */
#include "platform/k8s/runtime/scheme.h"

#include "platform/k8s/meta/object_meta.h"
#include "platform/k8s/meta/status.h"
#include "platform/k8s/meta/watch_event.h"
#include "platform/k8s/runtime/codec.h"
#include "platform/k8s/runtime/register.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace nerova::platform::k8s::runtime {
namespace {

namespace json = stdx::json;

// Meets HasTypeMeta and HasObjectMeta, so its holder answers for both kind and object metadata.
// Inlining typeMeta puts kind and apiVersion at the top level of the JSON.
struct Widget {
  meta::TypeMeta typeMeta{};
  meta::ObjectMeta metadata{};
  std::map<std::string, std::string> parts{};
  static constexpr auto JsonFields() {
    return json::Fields("Widget", json::Inline(&Widget::typeMeta), json::Field("metadata", &Widget::metadata),
                        json::Field("parts", &Widget::parts));
  }
};

// A second record whose type name is also "Widget", to collide with the first.
namespace other {
// The scheme tells this record from the first by the type_index of its holder, not by the
// described name, which is the same.
struct Widget {
  meta::TypeMeta typeMeta{};
  static constexpr auto JsonFields() { return json::Fields("Widget", json::Inline(&Widget::typeMeta)); }
};
}  // namespace other

const GroupVersion kGV{"example.dev", "v1"};

// Kinds map to types and back; the same type may be registered again, also under another kind.
TEST(Scheme, MapsKindsToTypesAndBack) {
  Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypes<Widget>(kGV));
  ASSERT_TRUE(scheme.AddKnownTypes<Widget>(kGV)) << "the same type under the same kind is accepted";
  ASSERT_TRUE(scheme.AddKnownTypeWithName<Widget>(kGV.WithKind("Gadget")));
  EXPECT_TRUE(scheme.Recognizes(kGV.WithKind("Widget")));
  // The mapped value is the record's described name, so it stays "Widget" even for the kind
  // Gadget.
  EXPECT_EQ(scheme.KnownTypes(kGV), (std::map<std::string, std::string>{{"Gadget", "Widget"}, {"Widget", "Widget"}}));

  auto obj = scheme.New(kGV.WithKind("Widget"));
  ASSERT_TRUE(obj) << obj.error();
  ASSERT_NE(RecordOf<Widget>(**obj), nullptr);
  // RecordOf goes by the holder's dynamic type, so a record that merely shares the name is not
  // found.
  EXPECT_EQ(RecordOf<other::Widget>(**obj), nullptr);
  EXPECT_TRUE((*obj)->GetObjectKind().GetGroupVersionKind().Empty()) << "New leaves the type metadata unset";

  auto kinds = scheme.ObjectKinds(**obj);
  ASSERT_TRUE(kinds) << kinds.error();
  // This is registration order, not map order, in which Gadget would come first. The repeated
  // registration of Widget added no second entry.
  EXPECT_EQ(*kinds, (std::vector<GroupVersionKind>{kGV.WithKind("Widget"), kGV.WithKind("Gadget")}));
}

// Unknown kinds and unregistered types are NotRegisteredError naming what was asked for.
TEST(Scheme, UnknownKindsAndTypes) {
  Scheme scheme;
  auto made = scheme.New(kGV.WithKind("Widget"));
  ASSERT_FALSE(made);
  ASSERT_NE(errors::As<NotRegisteredError>(made.error()), nullptr);
  EXPECT_EQ(made.error().Message(), R"(no kind "Widget" is registered for version "example.dev/v1")");

  // The temporary object lives to the end of this statement, and the result holds kinds or an
  // error, so nothing refers back to it.
  auto kinds = scheme.ObjectKinds(*MakeObject(Widget{}));
  ASSERT_FALSE(kinds);
  ASSERT_NE(errors::As<NotRegisteredError>(kinds.error()), nullptr);
  // The error names the dynamic type, the TypedObject holder around Widget, so the test looks for
  // the record's name inside the text.
  EXPECT_NE(kinds.error().Message().find("nerova::platform::k8s::runtime::(anonymous namespace)::Widget"),
            std::string::npos)
      << kinds.error();
}

// A different type under a held kind is refused, naming the kind and both types; the held one stays.
TEST(Scheme, RefusesADifferentTypeUnderAHeldKind) {
  Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypes<Widget>(kGV));
  // Both records describe themselves as "Widget", so this offers a second type for example.dev/v1,
  // Kind=Widget.
  auto refused = scheme.AddKnownTypes<other::Widget>(kGV);
  ASSERT_FALSE(refused);
  ASSERT_NE(errors::As<DuplicateRegistrationError>(refused.error()), nullptr);
  const std::string text = refused.error().Message();
  EXPECT_NE(text.find("example.dev/v1, Kind=Widget"), std::string::npos) << text;
  // This error names the bare record through recordType, not its holder, so the record's name
  // follows "held " directly.
  EXPECT_NE(text.find("held nerova::platform::k8s::runtime::(anonymous namespace)::Widget"), std::string::npos) << text;
  EXPECT_NE(text.find("offered nerova::platform::k8s::runtime::(anonymous namespace)::other::Widget"),
            std::string::npos)
      << text;
  // The refusal must not have replaced the entry: New still makes the first record.
  auto obj = scheme.New(kGV.WithKind("Widget"));
  ASSERT_TRUE(obj);
  EXPECT_NE(RecordOf<Widget>(**obj), nullptr);
}

// Decode reads the kind from the object (or the defaults for what it leaves out) and needs the
// type's codec; registering the type again with its codec adds it. Encode writes the type
// metadata of the object's kind in the group version asked for.
TEST(Scheme, DecodesAndEncodesByKind) {
  Scheme scheme;
  ASSERT_TRUE(scheme.AddKnownTypes<Widget>(kGV));
  // Field order and the null creationTimestamp matter, because the encoder's output is compared
  // with this exact text further down.
  constexpr std::string_view kWidget =
      R"({"kind":"Widget","apiVersion":"example.dev/v1","metadata":{"name":"w","creationTimestamp":null},"parts":{"a":"1"}})";
  // The kind is registered, so the lookup succeeds and the failure comes from the null decode
  // pointer.
  auto noCodec = scheme.Decode(kWidget);
  ASSERT_FALSE(noCodec);
  EXPECT_EQ(noCodec.error().Message(), "no codec is registered for example.dev/v1, Kind=Widget");

  const KnownType withCodec[] = {KnownTypeWithCodecOf<Widget>()};
  // Same type under the same kind is no duplicate; the held entry takes over the codec it lacked.
  ASSERT_TRUE(scheme.AddKnownTypes(kGV, withCodec));
  // Codecs are held per kind: Gadget gets an entry of its own without one, and Widget's entry
  // stays as it was.
  ASSERT_TRUE(scheme.AddKnownTypeWithName<Widget>(kGV.WithKind("Gadget"))) << "a later plain registration keeps it";
  auto decoded = scheme.Decode(kWidget);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_NE(RecordOf<Widget>(**decoded), nullptr);
  EXPECT_EQ(RecordOf<Widget>(**decoded)->parts.at("a"), "1");

  // Both texts are missing, so group, version and kind all come from the defaults and are then
  // written into the record.
  auto defaulted = scheme.Decode(R"({"metadata":{"name":"w"}})", kGV.WithKind("Widget"));
  ASSERT_TRUE(defaulted) << defaulted.error();
  EXPECT_EQ((*defaulted)->GetObjectKind().GetGroupVersionKind(), kGV.WithKind("Widget")) << "the kind is set";
  // Group and version come from the defaults, but the kind in the text wins. Kind Other is not
  // registered, so taking it would make this fail.
  auto kindOnly = scheme.Decode(R"({"kind":"Widget"})", kGV.WithKind("Other"));
  ASSERT_TRUE(kindOnly) << kindOnly.error();

  // The text names its own version, and lookup needs an exact match, so the registration under v1
  // does not serve v2.
  auto unknown = scheme.Decode(R"({"kind":"Widget","apiVersion":"example.dev/v2"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(errors::As<NotRegisteredError>(unknown.error()), nullptr);
  // The type metadata reads, so the kind is settled before the second pass fails on an array where
  // parts needs an object. That is why the error starts with the kind.
  auto bad = scheme.Decode(R"({"kind":"Widget","apiVersion":"example.dev/v1","parts":[1]})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decoding example.dev/v1, Kind=Widget: ")) << bad.error();
  // This fails in the first pass, before there is a kind to look up.
  EXPECT_FALSE(scheme.Decode("not json"));

  // The record carries no kind, so Encode has to find one by type. Widget was registered in this
  // group version before Gadget, so its entry, the one with the codec, is used.
  const TypedObject<Widget> bare(Widget{.metadata = {.name = "w"}, .parts = {{"a", "1"}}});
  auto encoded = scheme.Encode(bare, kGV);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, kWidget);
  EXPECT_TRUE(bare.Value().typeMeta.kind.empty()) << "the object itself is not changed";
  // The type does have kinds, but none in v2, so the search runs through them all and ends in the
  // error.
  auto elsewhere = scheme.Encode(bare, GroupVersion{"example.dev", "v2"});
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(errors::As<NotRegisteredError>(elsewhere.error()), nullptr);
}

// GetObjectKind reads and writes the record's type metadata; a deep copy shares nothing.
TEST(TypedObject, KindAccessAndDeepCopy) {
  ObjectPtr obj = MakeObject(Widget{.parts = {{"a", "1"}}});
  obj->GetObjectKind().SetGroupVersionKind(kGV.WithKind("Widget"));
  // This refers to the record inside obj, so it stays valid while obj lives and would show a write
  // that leaked from the copy.
  const Widget& held = *RecordOf<Widget>(*obj);
  EXPECT_EQ(held.typeMeta, (meta::TypeMeta{.kind = "Widget", .apiVersion = "example.dev/v1"}));
  EXPECT_EQ(obj->GetObjectKind().GetGroupVersionKind(), kGV.WithKind("Widget"));

  ObjectPtr copy = obj->DeepCopyObject();
  // The writes go to a map in the record and to one nested in its metadata, to show that both
  // levels were copied.
  RecordOf<Widget>(*copy)->parts["a"] = "2";
  RecordOf<Widget>(*copy)->metadata.labels["x"] = "y";
  EXPECT_EQ(held.parts.at("a"), "1");
  EXPECT_TRUE(held.metadata.labels.empty());

  // A watch event has no type metadata: its kind is empty and setting one changes nothing.
  ObjectPtr event = MakeObject(meta::WatchEvent{});
  event->GetObjectKind().SetGroupVersionKind(kGV.WithKind("WatchEvent"));
  EXPECT_TRUE(event->GetObjectKind().GetGroupVersionKind().Empty());
  EXPECT_EQ(event->GetObjectMeta(), nullptr);
  EXPECT_EQ(event->GetListMeta(), nullptr);
}

// GetObjectMeta reaches the record's own metadata, GetListMeta a list's; each is null elsewhere.
TEST(TypedObject, MetadataAccess) {
  ObjectPtr obj = MakeObject(Widget{.metadata = {.name = "w"}});
  ASSERT_NE(obj->GetObjectMeta(), nullptr);
  // Written through the interface and read back through the record, which shows that the pointer
  // reaches the held record and not a copy.
  obj->GetObjectMeta()->labels["app"] = "web";
  EXPECT_EQ(RecordOf<Widget>(*obj)->metadata.labels.at("app"), "web");
  EXPECT_EQ(std::as_const(*obj).GetObjectMeta()->name, "w");
  EXPECT_EQ(obj->GetListMeta(), nullptr);

  // Status also names its member metadata, but with the type ListMeta. The holder goes by the
  // member's type, so here the list accessor answers and the object accessor is null.
  ObjectPtr status = MakeObject(meta::Status{.metadata = {.resourceVersion = "7"}});
  EXPECT_EQ(status->GetObjectMeta(), nullptr);
  ASSERT_NE(std::as_const(*status).GetListMeta(), nullptr);
  EXPECT_EQ(status->GetListMeta()->resourceVersion, "7");
}

// Kinds without a rule accept only the name and namespace labels; a rule replaces any earlier one.
TEST(Scheme, FieldLabels) {
  // No type is registered here: field-label rules have a map of their own and work without a
  // registration.
  Scheme scheme;
  const GroupVersionKind gvk = kGV.WithKind("Widget");
  for (std::string_view label : {"metadata.name", "metadata.namespace"}) {
    auto term = scheme.ConvertFieldLabel(gvk, label, "v");
    ASSERT_TRUE(term) << term.error();
    EXPECT_EQ(*term, (FieldLabel{std::string(label), "v"}));
  }
  // Labels are compared exactly, so a change of case, a trailing space and an empty label are each
  // refused.
  for (std::string_view label : {"spec.x", "Metadata.Name", "metadata.name ", ""}) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(scheme.ConvertFieldLabel(gvk, label, "v"));
  }
  // Reading error() without a check relies on the loop above, which has shown that this label is
  // refused.
  EXPECT_EQ(scheme.ConvertFieldLabel(gvk, "spec.x", "v").error().Message(),
            R"(field label "spec.x" is not supported for example.dev/v1, Kind=Widget: only "metadata.name" and )"
            R"("metadata.namespace")");

  // This rule refuses every label, so the success below can only come from the one that replaces
  // it.
  scheme.AddFieldLabelConversionFunc(
      gvk, [](std::string_view, std::string_view) -> Result<FieldLabel> { return Error::New("first"); });
  scheme.AddFieldLabelConversionFunc(gvk, [](std::string_view label, std::string_view value) -> Result<FieldLabel> {
    return FieldLabel{std::string(label) + "!", std::string(value)};
  });
  // The default check refused "spec.x"; its acceptance now shows that a rule takes the place of
  // that check and does not add to it.
  auto term = scheme.ConvertFieldLabel(gvk, "spec.x", "v");
  ASSERT_TRUE(term) << term.error();
  EXPECT_EQ(term->label, "spec.x!");
  EXPECT_FALSE(scheme.ConvertFieldLabel(kGV.WithKind("Gadget"), "spec.x", "v")) << "rules are per kind";
}

// AddToGroupVersion registers the watch-event, request-option and status kinds.
TEST(Scheme, AddToGroupVersion) {
  Scheme scheme;
  ASSERT_TRUE(AddToGroupVersion(scheme, kGV));
  ASSERT_TRUE(AddToGroupVersion(scheme, kGV)) << "repeating it changes nothing";
  EXPECT_EQ(scheme.KnownTypes(kGV), (std::map<std::string, std::string>{{"DeleteOptions", "DeleteOptions"},
                                                                        {"GetOptions", "GetOptions"},
                                                                        {"ListOptions", "ListOptions"},
                                                                        {"Status", "Status"},
                                                                        {"WatchEvent", "WatchEvent"}}));
  auto status = scheme.New(kGV.WithKind("Status"));
  ASSERT_TRUE(status);
  EXPECT_NE(RecordOf<meta::Status>(**status), nullptr);
}

}  // namespace
}  // namespace nerova::platform::k8s::runtime
