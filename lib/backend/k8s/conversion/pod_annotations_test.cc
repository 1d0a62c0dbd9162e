#include "lib/backend/k8s/conversion/pod_annotations.h"

#include "tests/support/results.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace nerova::backend::k8s::conversion {
namespace {

// Each family's bounds, in the canonical quantity text the clamping messages print, and their
// values.
TEST(QoSBounds, CanonicalTextsAndValues) {
  struct Row {
    std::string_view family;
    const QuantityBounds& bounds;
    std::string_view minimum, maximum;
    int64_t minimumValue, maximumValue;
  };
  const QoSLimits& limits = QoSBounds();
  const Row rows[] = {
      {"bandwidth", limits.bandwidth, "1k", "1P", 1'000, 1'000'000'000'000'000},
      {"burst", limits.burst, "1k", "34359738360", 1'000, 34'359'738'360},
      {"peak rate", limits.peakrate, "1010", "1010T", 1'010, 1'010'000'000'000'000},
      {"minimum burst", limits.minburst, "1k", "100M", 1'000, 100'000'000},
      {"packet rate", limits.packetRate, "1", "10k", 1, 10'000},
      {"packet burst", limits.packetBurst, "1", "10k", 1, 10'000},
      {"connections", limits.connections, "1", "4294967295", 1, 4'294'967'295},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.family);
    EXPECT_EQ(row.bounds.minimum.String(), row.minimum);
    EXPECT_EQ(row.bounds.maximum.String(), row.maximum);
    EXPECT_EQ(row.bounds.minimum.Value(), row.minimumValue);
    EXPECT_EQ(row.bounds.maximum.Value(), row.maximumValue);
  }
  EXPECT_EQ(&QoSBounds(), &limits) << "built once";
}

// Values inside the bounds pass, rounded up; values outside are clamped with the message that
// names the bound; a text that is no quantity gives 0 and the parser's error.
TEST(ParseAndValidateQty, ClampsAndReports) {
  const QuantityBounds& bandwidth = QoSBounds().bandwidth;
  struct Row {
    std::string_view text;
    int64_t value;
    std::string_view error;
  };
  const Row rows[] = {
      {"10M", 10'000'000, ""},
      {"1Gi", 1'073'741'824, ""},
      {"1k", 1'000, ""},
      {"1P", 1'000'000'000'000'000, ""},
      {"999.5", 1'000, ""},
      {"500", 1'000, "resource specified is too small (less than 1k), setting it to 1k"},
      {"-5", 1'000, "resource specified is too small (less than 1k), setting it to 1k"},
      {"-99999E", 1'000, "resource specified is too small (less than 1k), setting it to 1k"},
      {"2P", 1'000'000'000'000'000, "resource specified is too large (more than 1P), setting it to 1P"},
      {"99999E", 1'000'000'000'000'000, "resource specified is too large (more than 1P), setting it to 1P"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const ValidatedQuantity got = ParseAndValidateQty(row.text, bandwidth.minimum, bandwidth.maximum);
    EXPECT_EQ(got.value, row.value);
    EXPECT_EQ(got.error ? got.error->Message() : "", row.error);
  }
  for (std::string_view bad : {"", "fast", "1K", "1 k", "1kk"}) {
    SCOPED_TRACE(bad);
    const ValidatedQuantity got = ParseAndValidateQty(bad, bandwidth.minimum, bandwidth.maximum);
    EXPECT_EQ(got.value, 0);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->Message(), platform::k8s::resource::Quantity::Parse(bad).error().Message());
  }
}

// A pod without QoS annotations gets no controls and no error; a burst alone gives no
// controls but still its error.
TEST(HandleQoSControlsAnnotations, AbsentControls) {
  const QoSAnnotations none = HandleQoSControlsAnnotations({{"app", "web"}});
  EXPECT_FALSE(none.controls);
  EXPECT_FALSE(none.error);

  const QoSAnnotations burstOnly = HandleQoSControlsAnnotations({{std::string(kAnnotationIngressBurst), "1M"}});
  EXPECT_FALSE(burstOnly.controls);
  ASSERT_TRUE(burstOnly.error);
  EXPECT_EQ(burstOnly.error->Message(), "ingress bandwidth must be specified when ingress burst is specified");
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
