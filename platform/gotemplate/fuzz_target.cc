// Fuzz entry point: any text is parsed as a template and, when it parses, executed over a
// small fixed value. Parsing and execution must fail cleanly or succeed; nothing may crash
// or trip the sanitizers.

#include "platform/gotemplate/template.h"
#include "platform/gotemplate/value.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using nerova::platform::gotemplate::FuncMap;
using nerova::platform::gotemplate::List;
using nerova::platform::gotemplate::MakeFunction;
using nerova::platform::gotemplate::Map;
using nerova::platform::gotemplate::Template;
using nerova::platform::gotemplate::Value;

const Value& Data() {
  static const Value* const kData = new Value(Map{
      {"s", Value("hi")},
      {"n", Value(3.0)},
      {"l", Value(List{Value(1.0), Value("a"), Value(), Value(true)})},
      {"strs", Value::StringList({"x", "y"})},
      {"m", Value(Map{{"a", Value(1.0)}, {"c", Value(Map{{"d", Value("deep")}})}})},
  });
  return *kData;
}

FuncMap Funcs() {
  FuncMap funcs;
  funcs["fail"] = MakeFunction([](std::string s) -> nerova::Result<std::string> { return nerova::Error::New(s); });
  funcs["add"] = MakeFunction([](int64_t a, int64_t b) { return a + b; });
  funcs["join"] = MakeFunction([](std::vector<std::string> parts, std::string sep) {
    std::string out;
    for (const auto& p : parts) {
      out += p + sep;
    }
    return out;
  });
  return funcs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Template t("fuzz");
  t.Funcs(Funcs());
  if (!t.Parse(text)) {
    return 0;
  }
  std::string out;
  (void)t.Execute(out, Data());
  return 0;
}
