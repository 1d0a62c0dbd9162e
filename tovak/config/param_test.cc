#include "tovak/config/param.h"

#include "lib/std/errors/panic.h"
#include "platform/log/faulty_writer.h"
#include "tovak/config/param_testing.h"
#include "tovak/config/scalar_params.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace nerova::tovak::config {
namespace {

using namespace std::chrono_literals;

// The failure text quotes the raw value as Go's %#v does: quotes and line feeds escaped,
// control bytes and invalid UTF-8 as \x, other non-printable runes as \u, printable ones kept.
TEST(ParseFailed, QuotesTheRawText) {
  Metadata m;
  m.name = "MetadataPort";
  EXPECT_EQ(m.ParseFailed("8\"0\n", "invalid int").Message(),
            R"(failed to parse config parameter MetadataPort; value "8\"0\n": invalid int)");
  EXPECT_EQ(m.ParseFailed("\x01\xff\\\u00e9\u200b\t", "bad").Message(),
            R"(failed to parse config parameter MetadataPort; value "\x01\xff\\)"
            "\u00e9"
            R"(\u200b\t": bad)");
}

// A record with two fields, found by name as the configuration record finds its own.
class FakeRecord final : public ConfigFields {
 public:
  bool SetField(std::string_view name, const ParamValue& value) override {
    if (name == "Flag" && (std::holds_alternative<bool>(value) || std::holds_alternative<std::monostate>(value))) {
      flag = std::holds_alternative<bool>(value) && std::get<bool>(value);
      return true;
    }
    if (name == "Text" && std::holds_alternative<std::string>(value)) {
      text = std::get<std::string>(value);
      return true;
    }
    return false;
  }
  bool flag = true;
  std::string text = "before";
};

// SetDefault stores the default into the field of the parameter's exact name, logs it at
// debug level, and a field the record lacks is a programming error.
TEST(SetDefault, StoresTheDefaultByName) {
  platform::log::LogCapture capture;
  const platform::log::Level saved = platform::log::GetLevel();
  platform::log::SetLevel(platform::log::Level::kDebug);
  FakeRecord record;
  auto text = testing::Named<RegexpParam>("Text");
  text.GetMetadata().defaultValue = std::string("none-given");
  text.SetDefault(record);
  EXPECT_EQ(record.text, "none-given");
  EXPECT_NE(capture.Lines().find("Defaulting: Text to none-given"), std::string::npos) << capture.Lines();

  auto flag = testing::Named<BoolParam>("Flag");  // an empty default: the zero value
  flag.SetDefault(record);
  EXPECT_FALSE(record.flag);

  auto wrongCase = testing::Named<BoolParam>("flag");
  wrongCase.GetMetadata().defaultValue = true;
  EXPECT_THROW(wrongCase.SetDefault(record), Panic) << "names match exactly";
  platform::log::SetLevel(saved);
}

// Values print as Go's %v prints them, and absence is told apart from zero values.
TEST(ParamValue, PrintsAndAbsence) {
  struct Row {
    ParamValue value;
    std::string_view text;
    bool absent;
  };
  const Row rows[] = {
      {ParamValue(), "<nil>", true},
      {ParamValue(false), "false", false},
      {ParamValue(std::optional<bool>()), "<nil>", true},
      {ParamValue(std::optional<bool>(true)), "true", false},
      {ParamValue(int64_t{-3}), "-3", false},
      {ParamValue(1.5), "1.5", false},
      {ParamValue(Duration(90s)), "1m30s", false},
      {ParamValue(Regexp()), "<nil>", true},
      {ParamValue(stdx::regexp::MustCompile("^a$")), "^a$", false},
      {ParamValue(std::vector<Regexp>{stdx::regexp::MustCompile("x"), stdx::regexp::MustCompile("y+")}), "[x y+]",
       false},
      {ParamValue(net::MustParseIP("10.0.0.1").To16()), "10.0.0.1", false},
      {ParamValue(std::vector<api::ProtoPort>{{"tcp", 22, ""}, {"udp", 53, "10.0.0.0/8"}}),
       "[{tcp 22 } {udp 53 10.0.0.0/8}]", false},
      {ParamValue(std::vector<ServerPort>{{"fd00::10", 53}}), "[{fd00::10 53}]", false},
      {ParamValue(idalloc::IndexRange{1, 250}), "{1 250}", false},
      {ParamValue(std::map<std::string, Duration>{{"b", 5min}, {"a", 1s}}), "map[a:1s b:5m0s]", false},
      {ParamValue(api::numorstring::DSCP::FromName("EF")), "EF", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(FormatValue(row.value), row.text);
    EXPECT_EQ(row.value.IsAbsent(), row.absent);
  }
}

}  // namespace
}  // namespace nerova::tovak::config
