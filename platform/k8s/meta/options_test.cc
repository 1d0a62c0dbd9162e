/*
 * Pins the JSON text of the list, get and delete request options by comparing whole strings, so
 * key order and the presence of each key are both part of the check. The list and delete texts are
 * then decoded and compared with the values they came from, which catches a member that is written
 * but not read back.
 */
#include "platform/k8s/meta/options.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// Request options write only what is set, in the API's order, with their kind first.
TEST(Options, JsonForms) {
  EXPECT_EQ(*json::Encode(ListOptions{}), "{}");
  EXPECT_EQ(*json::Encode(GetOptions{}), "{}");
  EXPECT_EQ(*json::Encode(DeleteOptions{}), "{}");

  const ListOptions list{.typeMeta = {.kind = "ListOptions", .apiVersion = "v1"},
                         .labelSelector = "app=web,tier in (a,b)",
                         .fieldSelector = "metadata.name=p1",
                         .watch = true,
                         .resourceVersion = "42",
                         .limit = 500,
                         .continueToken = "tok"};
  // The j delimiter is needed because the label selector ends in a parenthesis followed by a
  // quote, which would close a plain raw string early.
  const std::string listText =
      R"j({"kind":"ListOptions","apiVersion":"v1","labelSelector":"app=web,tier in (a,b)",)j"
      R"("fieldSelector":"metadata.name=p1","watch":true,"resourceVersion":"42","limit":500,"continue":"tok"})";
  EXPECT_EQ(*json::Encode(list), listText);
  auto listBack = json::Decode<ListOptions>(listText);
  ASSERT_TRUE(listBack) << listBack.error();
  EXPECT_EQ(*listBack, list);

  // The version is text, so "0" counts as set and is written.
  EXPECT_EQ(*json::Encode(GetOptions{.resourceVersion = "0"}), R"({"resourceVersion":"0"})");

  const DeleteOptions del{.gracePeriodSeconds = 0,
                          .preconditions = Preconditions{.uid = "u-1", .resourceVersion = ""},
                          .propagationPolicy = std::string(kDeletePropagationForeground)};
  const std::string delText =
      R"({"gracePeriodSeconds":0,"preconditions":{"uid":"u-1","resourceVersion":""},)"
      R"("propagationPolicy":"Foreground"})";
  EXPECT_EQ(*json::Encode(del), delText) << "present zero and empty values are written";
  auto delBack = json::Decode<DeleteOptions>(delText);
  ASSERT_TRUE(delBack) << delBack.error();
  EXPECT_EQ(*delBack, del);
  // Preconditions that are present but hold nothing still write their key, as an empty object.
  EXPECT_EQ(*json::Encode(DeleteOptions{.preconditions = Preconditions{}}), R"({"preconditions":{}})");
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
