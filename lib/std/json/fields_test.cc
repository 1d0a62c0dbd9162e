/*
 * Declares two small records, one nested in the other and also splicing in a fixture record, then
 * checks their flattened keys while compiling and their declared entries, tags and member pointers
 * at run time.
 */
#include "lib/std/json/fields.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/std/json/records_testing.h"
#include "lib/std/json/traits_internal.h"

namespace nerova::stdx::json {
namespace {

struct ObjectMeta {
  std::string name;
  std::string uid;
  static constexpr auto JsonFields() {
    return Fields("ObjectMeta", Field("name", &ObjectMeta::name, kOmitEmpty, "required,max=253"),
                  Field("uid", &ObjectMeta::uid, kOmitEmpty));
  }
};

struct Tier {
  fixtures::Meta typeMeta;
  ObjectMeta meta;
  int32_t order = 0;
  static constexpr auto JsonFields() {
    // typeMeta is inlined, so its keys join Tier's own, while meta is an ordinary field and adds
    // just "metadata", not "name" or "uid".
    return Fields("Tier", Inline(&Tier::typeMeta), Field("metadata", &Tier::meta),
                  Field("order", &Tier::order, "gte=0"));
  }
};

// The flattened keys are a constant: inline entries splice in their own, in place.
static_assert(internal::FlatKeys<Tier>() == std::array<std::string_view, 4>{"kind", "apiVersion", "metadata", "order"});
static_assert(internal::FlatCount<fixtures::Sample>() == 41);

// Other readers (a validator, an equality walk) see the entries, tags and members as declared.
TEST(Fields, DescriptorIsReadableByOtherWalks) {
  std::vector<std::string> seen;
  ForEachField<Tier>([&](const auto& entry) {
    // The branch must be if constexpr: the lambda is instantiated for each entry type, and an
    // InlineEntry has no key or omit to compile against.
    if constexpr (std::remove_cvref_t<decltype(entry)>::kInline) {
      seen.push_back("inline " + std::string(kDescriptor<typename std::remove_cvref_t<decltype(entry)>::MemberType>.name));
    } else {
      seen.push_back(std::string(entry.key) + (entry.omit == Omit::kEmpty ? ",omitempty" : "") + " [" +
                     std::string(entry.tags) + "]");
    }
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"inline Meta", "metadata []", "order [gte=0]"}));
  EXPECT_EQ(kDescriptor<ObjectMeta>.Entry<0>().tags, "required,max=253");

  Tier tier;
  // Entry indexes count an inline entry as one, so "metadata" is entry 1 here although it stands
  // at index 2 among the flattened keys.
  EXPECT_EQ(&(tier.*(kDescriptor<Tier>.Entry<1>().member)), &tier.meta);
}

}  // namespace
}  // namespace nerova::stdx::json
