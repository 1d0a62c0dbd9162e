#include "tovak/config/config.h"

#include "lib/consistenthash/primes.h"
#include "lib/std/errors/panic.h"
#include "platform/log/log.h"
#include "tests/support/golden.h"
#include "tests/support/log_capture.h"
#include "tovak/config/config_internal.h"
#include "tovak/config/config_testing.h"
#include "tovak/config/scalar_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace nerova::tovak::config {
namespace {

namespace log = platform::log;
using internal::FieldInfo;
using internal::Params;

using testing::NewTestConfig;

// The record's fields, in declaration order with their tags, are those of the list
// transcribed into the golden file: 220 parameters, the 7 other fields at their places, and the
// two tags holding a vertical bar.
TEST(ConfigTable, FieldsAndTagsMatchTheTranscribedList) {
  std::string listed;
  size_t params = 0;
  for (const FieldInfo& field : internal::Fields()) {
    listed += std::string(field.name);
    if (!field.tag.empty()) {
      listed += "\t" + std::string(field.tag);
      ++params;
    }
    listed += "\n";
  }
  EXPECT_GOLDEN("tovak/config/testdata/config_fields.txt", listed);
  EXPECT_EQ(params, 220u);
  EXPECT_EQ(internal::Fields().size(), 227u);
  EXPECT_EQ(Params().Entries().size(), 220u);
}

// Every default is what its parameter parses from the tag's default text (the text itself
// when validation is skipped, the zero value when there is none), and a new record holds it.
TEST(ConfigTable, DefaultsAreTheTagsParsed) {
  const Config config = NewTestConfig();
  std::string dump;
  for (const internal::ParamEntry& entry : Params().Entries()) {
    const Metadata& m = entry.param->GetMetadata();
    SCOPED_TRACE(m.name);
    dump += m.name + " = " + FormatValue(m.defaultValue) + "\n";
    EXPECT_EQ(m.name, entry.field->name);
    EXPECT_EQ(m.type.empty(), false);
    if (m.defaultString.empty()) {
      EXPECT_TRUE(SafeParamsEqual(m.defaultValue, m.zeroValue));
    } else if (entry.field->tag.find("skip-default-validation") != std::string_view::npos) {
      EXPECT_TRUE(SafeParamsEqual(m.defaultValue, ParamValue(m.defaultString)));
    } else {
      auto parsed = entry.param->Parse(m.defaultString);
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_TRUE(SafeParamsEqual(m.defaultValue, *parsed));
    }
    if (m.name != "TovakHostname") {
      EXPECT_TRUE(SafeParamsEqual(entry.field->get(config), m.defaultValue));
    }
  }
  EXPECT_GOLDEN("tovak/config/testdata/config_defaults.txt", dump);
  EXPECT_EQ(config.TovakHostname, "node-1");
  EXPECT_EQ(config.DataplaneDriver, "nerova-iptables-plugin") << "a default that is not checked for a file";
  EXPECT_EQ(config.IpInIpEnabled, std::nullopt);
  EXPECT_EQ(config.NFTablesFlowTableDataIfacePattern, nullptr) << "regexp(nil-on-empty); has no pattern";
}

// The flags of a few tags, with the parameters flagged local and die-on-fail counted.
TEST(ConfigTable, FlagsComeFromTheTags) {
  const auto* datastore = Params().FindExact("DatastoreType");
  ASSERT_NE(datastore, nullptr);
  const Metadata& m = datastore->param->GetMetadata();
  EXPECT_TRUE(m.nonZero && m.dieOnParseFailure && m.local);
  EXPECT_EQ(Params().FindLower("logseverityscreen"), Params().FindExact("LogSeverityScreen"));
  EXPECT_EQ(Params().FindLower("LogSeverityScreen"), nullptr) << "the table is keyed by lower-cased names";
  size_t local = 0;
  size_t dieOnFail = 0;
  for (const internal::ParamEntry& entry : Params().Entries()) {
    local += entry.param->GetMetadata().local ? 1 : 0;
    dieOnFail += entry.param->GetMetadata().dieOnParseFailure ? 1 : 0;
  }
  EXPECT_EQ(local, 19u);
  EXPECT_EQ(dieOnFail, 22u);
  // The datastore may set the dataplane driver: it is not flagged local.
  EXPECT_FALSE(Params().FindExact("DataplaneDriver")->param->GetMetadata().local);
}

// Keyword arguments configure the parameter: integer ranges (including the two open ranges of
// "int(0,9999)"), seconds bounds, file words, choices and pattern flags.
TEST(ParamForField, ReadsTheKeywordArguments) {
  auto ranges = [](std::string_view tag) {
    FieldParam made = ParamForField("F", tag);
    return dynamic_cast<IntParam&>(*made.param).ranges;
  };
  EXPECT_EQ(ranges("int;1"), (std::vector<MinMax>{{}}));
  EXPECT_EQ(ranges("int(0:65535);8775"), (std::vector<MinMax>{{0, 65535}}));
  EXPECT_EQ(ranges("int(-1);40"), (std::vector<MinMax>{{-1, kMaxInt64}}));
  EXPECT_EQ(ranges("int( 1 : 3000 );100"), (std::vector<MinMax>{{1, 3000}}));
  EXPECT_EQ(ranges("int(:5);1"), (std::vector<MinMax>{{kMinInt64, 5}}));
  EXPECT_EQ(ranges("int(0,9999);5"), (std::vector<MinMax>{{0, kMaxInt64}, {9999, kMaxInt64}}));

  FieldParam burst = ParamForField("LogActionRateLimitBurst", "int(0,9999);5");
  burst.param->GetMetadata().name = "LogActionRateLimitBurst";
  EXPECT_TRUE(burst.param->Parse("100000")) << "0 and up is accepted";
  EXPECT_FALSE(burst.param->Parse("-1"));

  FieldParam seconds = ParamForField("F", "seconds(1:60);5");
  EXPECT_EQ(dynamic_cast<SecondsParam&>(*seconds.param).min, 1);
  EXPECT_EQ(dynamic_cast<SecondsParam&>(*seconds.param).max, 60);

  FieldParam file = ParamForField("F", "file(must-exist,executable);x;non-zero");
  EXPECT_TRUE(dynamic_cast<FileParam&>(*file.param).mustExist);
  EXPECT_TRUE(dynamic_cast<FileParam&>(*file.param).executable);
  EXPECT_EQ(file.defaultText, "x");
  EXPECT_EQ(file.flags, "non-zero");

  FieldParam oneof = ParamForField("F", "oneof(Enabled,Disabled);Disabled");
  auto chosen = oneof.param->Parse("eNaBlEd");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(std::get<std::string>(*chosen), "Enabled");

  FieldParam pattern = ParamForField("F", "regexp(nil-on-empty);");
  EXPECT_EQ(dynamic_cast<RegexpPatternParam&>(*pattern.param).flags, std::vector<std::string>{"nil-on-empty"});

  FieldParam noFlags = ParamForField("F", "keyvaluelist;;");
  EXPECT_EQ(noFlags.defaultText, "");
  EXPECT_EQ(noFlags.flags, "");
}

// Faults in the tags end the first New: each is a Panic naming the field or the value.
TEST(ParamForField, FaultsInTagsPanic) {
  struct Row {
    std::string_view tag;
    std::string_view message;
  };
  const Row rows[] = {
      {"bool", "Failed to parse metadata for config param F"},
      {"bool;true;local;x", "Failed to parse metadata for config param F"},
      {"bool(x;true", "Failed to parse metadata for config param F"},
      {"boolean;true", "Unknown type of parameter: boolean"},
      {"int(1:x);1", "Failed to parse value \"x\" for F"},
      {"seconds(x:5);1", "Failed to parse min value for F"},
      {"seconds(5);1", "Failed to parse max value for F"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    try {
      (void)ParamForField("F", row.tag);
      ADD_FAILURE() << "no panic";
    } catch (const Panic& panic) {
      EXPECT_EQ(panic.Message(), row.message);
    }
  }
}

// A default that the field's own parameter refuses is a Panic when the table is built.
TEST(ParamTable, RefusedDefaultPanics) {
  FieldInfo port = *std::find_if(internal::Fields().begin(), internal::Fields().end(),
                                 [](const FieldInfo& f) { return f.name == "MetadataPort"; });
  port.tag = "int(0:10);8775";
  const FieldInfo fields[] = {port};
  try {
    internal::ParamTable table(fields);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.Message(),
              "Invalid default value: failed to parse config parameter MetadataPort; value \"8775\": value must be at "
              "most 10");
  }
}

// Parameter values compare as the changed set needs: patterns by source text, addresses as
// addresses, everything else by value, and values of different types never.
TEST(SafeParamsEqual, ComparesByMeaning) {
  const ParamValue none;
  const ParamValue a = stdx::regexp::MustCompile("^eth");
  const ParamValue sameText = stdx::regexp::MustCompile("^eth");
  const ParamValue other = stdx::regexp::MustCompile("^en");
  const ParamValue nullPattern = Regexp();
  EXPECT_TRUE(SafeParamsEqual(none, none));
  EXPECT_FALSE(SafeParamsEqual(none, ParamValue(false)));
  EXPECT_TRUE(SafeParamsEqual(a, sameText));
  EXPECT_FALSE(SafeParamsEqual(a, other));
  EXPECT_FALSE(SafeParamsEqual(a, nullPattern));
  EXPECT_TRUE(SafeParamsEqual(nullPattern, ParamValue(Regexp())));
  EXPECT_TRUE(SafeParamsEqual(ParamValue(std::vector<Regexp>{stdx::regexp::MustCompile("x")}),
                              ParamValue(std::vector<Regexp>{stdx::regexp::MustCompile("x")})));
  EXPECT_FALSE(SafeParamsEqual(ParamValue(std::vector<Regexp>{stdx::regexp::MustCompile("x")}),
                               ParamValue(std::vector<Regexp>{})));
  EXPECT_TRUE(SafeParamsEqual(ParamValue(net::MustParseIP("10.0.0.1")), ParamValue(net::MustParseIP("10.0.0.1").To16())));
  EXPECT_FALSE(SafeParamsEqual(ParamValue(net::MustParseIP("10.0.0.1")), ParamValue(net::IP())));
  EXPECT_FALSE(SafeParamsEqual(ParamValue(int64_t{1}), ParamValue(uint32_t{1})));
  EXPECT_TRUE(SafeParamsEqual(ParamValue(StringMap{{"a", "1"}}), ParamValue(StringMap{{"a", "1"}})));
}

// The next prime of every number up to 65521 is a prime, not below it, with no prime between.
TEST(NextPrimeUint16, FindsTheNextPrime) {
  EXPECT_EQ(NextPrimeUint16(500), 503);
  EXPECT_EQ(NextPrimeUint16(503), 503);
  EXPECT_EQ(NextPrimeUint16(0), 2);
  EXPECT_EQ(NextPrimeUint16(-7), 2);
  EXPECT_EQ(NextPrimeUint16(65521), 65521);
  auto isPrime = [](int64_t n) {
    for (int64_t d = 2; d * d <= n; ++d) {
      if (n % d == 0) {
        return false;
      }
    }
    return n >= 2;
  };
  int64_t expected = 2;
  for (int64_t i = 0; i <= 65521; ++i) {
    if (i > expected) {
      expected = i;
      while (!isPrime(expected)) {
        ++expected;
      }
    }
    ASSERT_EQ(NextPrimeUint16(i), expected) << i;
  }
  EXPECT_EQ(consistenthash::Primes16().size(), 6542u);
  try {
    (void)NextPrimeUint16(65522);
    ADD_FAILURE() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.Message(), "Integer has no next prime uint16");
  }
}

// The Maglev sizes follow the endpoint and service limits.
TEST(ConfigAccessors, MaglevSizes) {
  Config config = NewTestConfig();
  EXPECT_EQ(config.BPFLUTSizeMaglev(), 503);
  EXPECT_EQ(config.BPFMapSizeMaglev(), 50300);
  config.BPFMaglevMaxEndpointsPerService = 3000;
  config.BPFMaglevMaxServices = 3000;
  EXPECT_EQ(config.BPFLUTSizeMaglev(), 15013);
  EXPECT_EQ(config.BPFMapSizeMaglev(), 15013 * 3000);
}

// The provider is named by the first item of the cluster type that names one, in any case,
// untrimmed; an empty item names none.
TEST(ConfigAccessors, KubernetesProvider) {
  struct Row {
    std::string_view clusterType;
    Provider want;
  };
  const Row rows[] = {
      {"", Provider::kNone},
      {"kubeadm,ECS", Provider::kEKS},
      {"EKS, GKE", Provider::kEKS},
      {" GKE", Provider::kNone},
      {"unknown", Provider::kNone},
      {"k8s,,AKS", Provider::kNone},
      {"bgp,openshift", Provider::kOpenShift},
      {"dockerenterprise", Provider::kDockerEnterprise},
      {"x,gke", Provider::kGKE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clusterType);
    Config config = NewTestConfig();
    config.ClusterType = std::string(row.clusterType);
    EXPECT_EQ(config.KubernetesProvider(), row.want);
  }
  Config config = NewTestConfig();
  config.ClusterType = "unknown";
  tests::LogCapture logs;
  EXPECT_EQ(config.KubernetesProvider(), Provider::kNone);
  EXPECT_TRUE(logs.Logged(log::Level::kDebug, "failed to detect a known kubernetes provider, defaulting to none"));

  EXPECT_EQ(ToString(Provider::kDockerEnterprise), "DockerEnterprise");
  EXPECT_EQ(ToString(Provider::kNone), "");
  EXPECT_EQ(ToString(static_cast<Provider>(9)), "<unknown-provider(9)>");
  EXPECT_EQ(ProviderFromString("aws").error().Message(), "unknown provider aws");
}

// Route-table ranges: the default range, the older single range with its warning, and the
// list winning over it with the other warning.
TEST(ConfigAccessors, RouteTableIndices) {
  using idalloc::IndexRange;
  struct Row {
    IndexRange range;
    std::vector<IndexRange> ranges;
    std::vector<IndexRange> want;
    std::string_view warning;
  };
  const Row rows[] = {
      {{}, {}, {{1, 250}}, ""},
      {{10, 20},
       {},
       {{10, 20}},
       "Proceeding with `RouteTableRange` config option. This field has been deprecated in favor of "
       "`RouteTableRanges`."},
      {{10, 20},
       {{1, 5}, {100, 200}},
       {{1, 5}, {100, 200}},
       "Both `RouteTableRanges` and deprecated `RouteTableRange` options are set. `RouteTableRanges` value will be "
       "given precedence."},
      {{}, {{7, 9}}, {{7, 9}}, ""},
  };
  for (const Row& row : rows) {
    Config config = NewTestConfig();
    config.RouteTableRange = row.range;
    config.RouteTableRanges = row.ranges;
    tests::LogCapture logs;
    EXPECT_EQ(config.RouteTableIndices(), row.want);
    const auto warnings = logs.LinesAt(log::Level::kWarning);
    if (row.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message, row.warning);
    }
  }
}

// OpenStack is assumed only on evidence: the cluster type, a metadata address or port other
// than the defaults, or a "tap" interface prefix.
TEST(ConfigAccessors, OpenstackActive) {
  struct Row {
    std::string_view name;
    void (*change)(Config&);
    bool want;
  };
  const Row rows[] = {
      {"fresh", [](Config&) {}, false},
      {"cluster type", [](Config& c) { c.ClusterType = "k8s,OpenStack"; }, true},
      {"metadata address", [](Config& c) { c.MetadataAddr = "169.254.169.254"; }, true},
      {"empty metadata address", [](Config& c) { c.MetadataAddr = ""; }, false},
      {"metadata port", [](Config& c) { c.MetadataPort = 80; }, true},
      {"port 0", [](Config& c) { c.MetadataPort = 0; }, false},
      {"default port and address", [](Config& c) { c.MetadataPort = 8775; c.MetadataAddr = "127.0.0.1"; }, false},
      {"tap prefix", [](Config& c) { c.InterfacePrefix = "nevo,tap"; }, true},
      {"tap inside a prefix", [](Config& c) { c.InterfacePrefix = "nevo,taps"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Config config = NewTestConfig();
    row.change(config);
    EXPECT_EQ(config.OpenstackActive(), row.want);
  }
}

// The accessors that pick or combine settings.
TEST(ConfigAccessors, DerivedSettings) {
  Config config = NewTestConfig();
  EXPECT_TRUE(config.IsLeader());
  EXPECT_FALSE(config.FlowLogsEnabled());
  EXPECT_TRUE(config.ProgramIPIPClusterRoutes());
  EXPECT_FALSE(config.ProgramNoEncapClusterRoutes());
  EXPECT_EQ(config.InterfacePrefixes(), std::vector<std::string>{"nevo"});
  EXPECT_EQ(config.FilterDenyAction(), "DROP");
  EXPECT_EQ(config.GetBPFAttachType(), "Netkit");
  EXPECT_FALSE(config.IsIstioAmbientModeEnabled());

  config.Variant = "Other";
  config.FlowLogsLocalReporter = "Enabled";
  config.ProgramClusterRoutes = "EnabledNoEncapOnly";
  config.InterfacePrefix = "a,, b";
  config.IptablesFilterDenyAction = "REJECT";
  config.NftablesMarkMask = 0xff;
  config.IptablesRefreshInterval = std::chrono::seconds(7);
  EXPECT_FALSE(config.IsLeader());
  EXPECT_TRUE(config.FlowLogsEnabled());
  EXPECT_TRUE(config.FlowLogsLocalReporterEnabled());
  EXPECT_FALSE(config.ProgramIPIPClusterRoutes());
  EXPECT_TRUE(config.ProgramNoEncapClusterRoutes());
  EXPECT_EQ(config.InterfacePrefixes(), (std::vector<std::string>{"a", "", " b"}));
  EXPECT_EQ(config.FilterDenyAction(), "REJECT");
  EXPECT_EQ(config.MarkMask(), 0xffff0000u);
  EXPECT_EQ(config.TableRefreshInterval(), std::chrono::seconds(7));
  config.NFTablesEnabled = true;
  EXPECT_EQ(config.FilterDenyAction(), "DROP");
  EXPECT_EQ(config.MarkMask(), 0xffu);
  EXPECT_EQ(config.TableRefreshInterval(), std::chrono::seconds(180));
}

// Sources print by their text form; only the datastore levels are not local.
TEST(SourceNames, TextsAndLocality) {
  EXPECT_EQ(ToString(Source::kDefault), "<default>");
  EXPECT_EQ(ToString(Source::kDatastorePerNodeSelector), "datastore (per-node-selector)");
  EXPECT_EQ(ToString(Source::kInternalOverride), "internal override");
  EXPECT_EQ(ToString(static_cast<Source>(7)), "<unknown(7)>");
  EXPECT_TRUE(IsLocal(Source::kDefault));
  EXPECT_TRUE(IsLocal(Source::kConfigFile));
  EXPECT_FALSE(IsLocal(Source::kDatastorePerHost));
  EXPECT_FALSE(IsLocal(static_cast<Source>(9)));
}

// The first New of the process, from eight threads at once, builds one table and gives eight
// equal records.
TEST(ConfigTable, FirstNewFromEightThreads) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<Config> made(kThreads);
  std::vector<const internal::ParamTable*> tables(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        made[i] = NewTestConfig();
        tables[i] = &Params();
      });
    }
  }
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(tables[i], tables[0]);
    for (const internal::ParamEntry& entry : Params().Entries()) {
      EXPECT_TRUE(entry.field->equal(made[i], made[0])) << entry.field->name;
    }
  }
}

}  // namespace
}  // namespace nerova::tovak::config
