// Fuzz entry point of the JSON reader and decoder: for any bytes, the tree the fast reader
// builds is the reference reader's, Parse answers as the reference does, and a record decoded
// from the bytes writes back to text that reads as the same record.

#include "lib/std/json/document_internal.h"
#include "lib/std/json/document_testing.h"
#include "lib/std/json/json.h"
#include "lib/std/json/records_testing.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace json = nerova::stdx::json;

void Check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json::DecodeOptions options;
  std::unique_ptr<char[]> padded(new char[size + json::kPadding]);
  if (size > 0) {
    std::memcpy(padded.get(), data, size);
  }
  json::internal::FastRead fast = json::internal::ReadWithSimdjson(text, padded.get(), options);
  const nerova::Result<json::Document> reference = json::internal::ReadWithNlohmann(text, options);
  if (fast.document) {
    Check(static_cast<bool>(reference));
    Check(json::testing::TreeLines(*fast.document) == json::testing::TreeLines(*reference));
  } else if (fast.error) {
    Check(!reference && fast.error->Message() == reference.error().Message());
  }
  const nerova::Result<json::Document> parsed = json::Document::Parse(text, options);
  Check(static_cast<bool>(parsed) == static_cast<bool>(reference));
  if (parsed) {
    Check(json::testing::TreeLines(*parsed) == json::testing::TreeLines(*reference));
  } else {
    Check(parsed.error().Message() == reference.error().Message());
  }

  nerova::Result<json::fixtures::Sample> sample = json::Decode<json::fixtures::Sample>(text);
  if (!sample) {
    return 0;
  }
  nerova::Result<std::string> written = json::Encode(*sample);
  Check(static_cast<bool>(written));
  nerova::Result<json::fixtures::Sample> again = json::Decode<json::fixtures::Sample>(*written);
  Check(static_cast<bool>(again));
  nerova::Result<std::string> rewritten = json::Encode(*again);
  Check(rewritten && *rewritten == *written);
  return 0;
}
