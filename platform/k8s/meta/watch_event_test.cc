/*
 * Pins the JSON text of WatchEvent through an empty event, an event decoded and encoded again, and
 * one whose object is broken.
 */
#include "platform/k8s/meta/watch_event.h"

#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nerova::platform::k8s::meta {
namespace {

namespace json = stdx::json;

// The object is carried byte for byte on reading and written compacted; none is null.
TEST(WatchEvent, JsonForm) {
  EXPECT_EQ(*json::Encode(WatchEvent{}), R"({"type":"","object":null})");

  // The blank after the first comma inside object tells the two forms apart: it survives decoding
  // and is gone after encoding.
  const std::string text = R"({"type":"ADDED","object":{"kind":"IPPool", "metadata":{"name":"p"}}})";
  auto event = json::Decode<WatchEvent>(text);
  ASSERT_TRUE(event) << event.error();
  EXPECT_EQ(event->type, kWatchEventAdded);
  EXPECT_EQ(event->object.text, R"({"kind":"IPPool", "metadata":{"name":"p"}})");
  EXPECT_EQ(*json::Encode(*event), R"({"type":"ADDED","object":{"kind":"IPPool","metadata":{"name":"p"}}})");

  // The text is set without Decode, so Encode is the first to parse it.
  const WatchEvent broken{.type = std::string(kWatchEventError), .object = {"{not json"}};
  EXPECT_FALSE(json::Encode(broken)) << "an invalid object is refused, not written";
}

}  // namespace
}  // namespace nerova::platform::k8s::meta
