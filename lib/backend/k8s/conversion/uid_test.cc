#include "lib/backend/k8s/conversion/uid.h"

#include "lib/backend/k8s/conversion/uid_testing.h"
#include "tests/support/process.h"
#include "tests/support/python.h"
#include "tests/support/require.h"
#include "tests/support/results.h"
#include "tests/support/text.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::backend::k8s::conversion {
namespace {

using uidtesting::kConvertedUID;
using uidtesting::kUID;

// The vector both ways, from every form the parser reads, upper case in and lower case out.
TEST(ConvertUID, VectorInEveryForm) {
  const std::string_view forms[] = {
      kUID,
      "01020304-0506-4708-890A-0B0C0D0E0F10",
      "{01020304-0506-4708-890a-0b0c0d0e0f10}",
      "urn:uuid:01020304-0506-4708-890a-0b0c0d0e0f10",
      "0102030405064708890A0B0C0D0E0F10",
  };
  for (std::string_view form : forms) {
    SCOPED_TRACE(form);
    NEROVA_ASSERT_OK_AND_ASSIGN(auto converted, ConvertUID(form));
    EXPECT_EQ(converted, kConvertedUID);
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto back, ConvertUID(kConvertedUID));
  EXPECT_EQ(back, kUID);
}

// Text that is no UUID fails with the parser's error after a fixed prefix, and exposes it.
TEST(ConvertUID, RefusesTextThatIsNoUUID) {
  for (std::string_view text :
       {"", "not-a-uid", "01020304-0506-4708-890a-0b0c0d0e0f1", "01020304x0506-4708-890a-0b0c0d0e0f10"}) {
    SCOPED_TRACE(text);
    auto converted = ConvertUID(text);
    ASSERT_FALSE(converted);
    const std::string message = converted.error().Message();
    EXPECT_TRUE(message.starts_with("failed to parse UID for resource: ")) << message;
    ASSERT_EQ(converted.error().Unwrap().size(), 1u);
    EXPECT_EQ(message, "failed to parse UID for resource: " + converted.error().Unwrap()[0].Message());
  }
}

// 10,000 random UIDs give what Python's uuid module computes for the same rule, and
// converting twice gives the input back.
TEST(ConvertUID, AgreesWithPython) {
  const std::string python = tests::PythonWith({"uuid"});
  NEROVA_REQUIRE(!python.empty(), "python3", "python3");
  constexpr std::string_view kReference = R"(
import sys, uuid
for line in sys.stdin:
    b = uuid.UUID(line.strip()).bytes
    out = bytes(b[i] if i in (6, 8) else int(format(b[i], '08b')[::-1], 2) for i in range(16))
    print(uuid.UUID(bytes=out))
)";
  std::vector<std::string> uids;
  std::string input;
  for (int i = 0; i < 10000; ++i) {
    uids.push_back(stdx::uuid::New().String());
    input += uids.back() + "\n";
  }
  NEROVA_ASSERT_OK_AND_ASSIGN(auto run,
                              tests::RunProcess({python, "-c", std::string(kReference)}, {.stdinText = input}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::vector<std::string> expected = tests::SplitLines(run.out);
  ASSERT_EQ(expected.size(), uids.size());
  for (size_t i = 0; i < uids.size(); ++i) {
    NEROVA_ASSERT_OK_AND_ASSIGN(auto converted, ConvertUID(uids[i]));
    ASSERT_EQ(converted, expected[i]) << uids[i];
    NEROVA_ASSERT_OK_AND_ASSIGN(auto back, ConvertUID(converted));
    ASSERT_EQ(back, uids[i]);
  }
}

}  // namespace
}  // namespace nerova::backend::k8s::conversion
