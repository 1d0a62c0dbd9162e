#include "platform/cni/error.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nerova::platform::cni {
namespace {

// The error's text, JSON and printed form, with and without details.
TEST(CniError, TextJsonAndPrintedForm) {
  const CniError bare(kErrInvalidNetworkConfig, "missing network name");
  EXPECT_EQ(bare.Message(), "missing network name");
  EXPECT_EQ(EncodeError(bare), R"({"code":7,"msg":"missing network name"})") << "empty details are left out";

  const CniError full(kErrIncompatibleCNIVersion, "incompatible CNI versions", "config is \"9\"");
  EXPECT_EQ(full.Message(), "incompatible CNI versions; config is \"9\"");
  std::ostringstream out;
  ASSERT_TRUE(PrintError(full, out));
  EXPECT_EQ(out.str(),
            "{\n"
            "    \"code\": 1,\n"
            "    \"msg\": \"incompatible CNI versions\",\n"
            "    \"details\": \"config is \\\"9\\\"\"\n"
            "}")
      << "four-space indent, no final line feed";
}

// A CNI error is found wherever it sits in a chain; anything else is reported as code 999.
TEST(CniError, FoundAnywhereInTheChainElseInternal) {
  const Error inner = NewCniError(101, "address claimed by a newer sandbox", "10.0.0.5");
  const Error wrapped = Error::Wrap(Error::Wrap(inner, "assigning"), "ipam add");
  const Error joined = Error::Join({Error::New("first"), wrapped});
  for (const Error& err : {inner, wrapped, joined}) {
    SCOPED_TRACE(err.Message());
    const CniError reported = ErrorFromCause(err);
    EXPECT_EQ(reported, CniError(101, "address claimed by a newer sandbox", "10.0.0.5"));
  }

  EXPECT_EQ(FindCniError(Error::New("plain")), nullptr);
  EXPECT_EQ(ErrorFromCause(Error::Wrap(Error::New("disk full"), "writing")), CniError(kErrInternal, "writing: disk full"));
}

// A failed write is reported, not lost.
TEST(CniError, PrintReportsAFailedWrite) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(PrintError(CniError(kErrInternal, "x"), out));
}

}  // namespace
}  // namespace nerova::platform::cni
