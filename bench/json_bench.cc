// bench/json_bench.cc: throughput of the record codec on a wide record and on a long list.
//
//   build/bench/nerova_bench_json --benchmark_min_time=1

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/std/json/json.h"

namespace nerova::stdx::json {
namespace {

// Measures Encode and Decode on two kinds of value: one struct with some 200 fields, and a vector
// of 10,000 small structs. A single macro list of names and types generates the wide struct's
// members, its codec entries and the statements that fill it, so the three stay in step. Values
// are computed from an index alone, which gives every run the same text. The two templates hold
// the timed loops and report bytes per second, and the BM_ functions only supply the data.
struct Small {
  std::string name;
  int64_t id = 0;
  double ratio = 0;
  bool enabled = false;
  std::optional<std::vector<std::string>> tags;

  // Ties each JSON key to a member. A new member needs an entry here to take part in encoding and
  // decoding.
  static constexpr auto JsonFields() {
    return Fields("Small", Field("name", &Small::name), Field("id", &Small::id), Field("ratio", &Small::ratio),
                  Field("enabled", &Small::enabled, kOmitEmpty), Field("tags", &Small::tags, kOmitEmpty));
  }
};

using Labels = std::optional<std::map<std::string, std::string>>;

// Twenty groups of ten fields of mixed shapes: 200 fields.
#define NEROVA_BENCH_GROUP(F, p)                                                                                 \
  F(p##Count, int64_t)                                                                                           \
  F(p##Name, std::string)                                                                                        \
  F(p##Ratio, double)                                                                                            \
  F(p##Enabled, bool)                                                                                            \
  F(p##Limit, std::optional<int32_t>)                                                                            \
  F(p##Names, std::optional<std::vector<std::string>>)                                                           \
  F(p##Port, uint16_t)                                                                                           \
  F(p##Note, std::string)                                                                                        \
  F(p##Labels, Labels)                                                                                           \
  F(p##Item, Small)
// Calls F(name, type) for every field, with the prefixes a to t keeping names apart: aCount,
// bCount and so on. A type given to F must not contain a bare comma, which would split it into two
// macro arguments; the alias Labels hides the one in std::map.
#define NEROVA_BENCH_FIELDS(F)                                                                                   \
  NEROVA_BENCH_GROUP(F, a)                                                                                       \
  NEROVA_BENCH_GROUP(F, b) NEROVA_BENCH_GROUP(F, c) NEROVA_BENCH_GROUP(F, d) NEROVA_BENCH_GROUP(F, e)          \
      NEROVA_BENCH_GROUP(F, f) NEROVA_BENCH_GROUP(F, g) NEROVA_BENCH_GROUP(F, h) NEROVA_BENCH_GROUP(F, i)      \
          NEROVA_BENCH_GROUP(F, j) NEROVA_BENCH_GROUP(F, k) NEROVA_BENCH_GROUP(F, l) NEROVA_BENCH_GROUP(F, m)  \
              NEROVA_BENCH_GROUP(F, n) NEROVA_BENCH_GROUP(F, o) NEROVA_BENCH_GROUP(F, p)                      \
                  NEROVA_BENCH_GROUP(F, q) NEROVA_BENCH_GROUP(F, r) NEROVA_BENCH_GROUP(F, s)                  \
                      NEROVA_BENCH_GROUP(F, t)

// The braces value-initialize each member, so numbers start at zero and optionals empty.
#define NEROVA_BENCH_MEMBER(name, type) type name{};
// The leading comma lets the entries follow the version field in the argument list of Fields. The
// key is the member's own name, such as "aCount".
#define NEROVA_BENCH_ENTRY(name, type) , Field(#name, &Wide::name, kOmitEmpty)

struct Wide {
  int32_t version = 0;
  NEROVA_BENCH_FIELDS(NEROVA_BENCH_MEMBER)

  static constexpr auto JsonFields() {
    // With version, which stands outside the macro, this passes 201 fields.
    return Fields("Wide", Field("version", &Wide::version) NEROVA_BENCH_FIELDS(NEROVA_BENCH_ENTRY));
  }
};

// For i = 6 this gives id 6000018, enabled true and the tags "web" and "tier<1>"; for i = 1
// enabled is false and tags stays unset. The LL constant makes the product 64-bit, needed since i
// = 9999 gives 9999029997.
Small MakeSmall(int i) {
  Small s;
  s.name = "endpoint-" + std::to_string(i);
  s.id = 1000003LL * i;
  s.ratio = i / 7.0;
  s.enabled = i % 2 == 0;
  if (i % 3 == 0) {
    s.tags = std::vector<std::string>{"web", "tier<" + std::to_string(i % 5) + ">"};
  }
  return s;
}

Wide MakeWide() {
  Wide w;
  w.version = 3;
  int i = 0;
// Only the name is used, as Fill deduces the type from the member. The semicolon belongs here
// because the list puts nothing between its calls.
#define NEROVA_BENCH_FILL(name, type) Fill(w.name, i++);
  // The numbers run on through the list, ten to a group: aCount gets 0, aItem 9 and bCount 10. A
  // field's value therefore depends on its position, and inserting one changes the values of those
  // after it.
  const auto Fill = [](auto& field, int n) {
    using T = std::remove_cvref_t<decltype(field)>;
    // The branches must be if constexpr: each assignment compiles only for its own field type, and
    // the others are discarded for that instantiation.
    if constexpr (std::is_same_v<T, int64_t>) {
      field = -123456789012LL * n;
    } else if constexpr (std::is_same_v<T, std::string>) {
      field = "value of field " + std::to_string(n) + (n % 4 == 0 ? " with \"quotes\" & <html>" : "");
    } else if constexpr (std::is_same_v<T, double>) {
      field = n * 0.1;
    } else if constexpr (std::is_same_v<T, bool>) {
      field = n % 3 != 0;
    } else if constexpr (std::is_same_v<T, std::optional<int32_t>>) {
      if (n % 2 == 0) {
        field = n;
      }
    } else if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
      field = std::vector<std::string>{"alpha", "beta", std::to_string(n)};
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      // The last port is tPort with n = 196, giving 8196, well within 16 bits.
      field = static_cast<uint16_t>(8000 + n);
    } else if constexpr (std::is_same_v<T, Labels>) {
      field = std::map<std::string, std::string>{{"app", "web"}, {"tier", std::to_string(n)}};
    } else {
      // Reached by Small fields. A new field type without a branch also lands here and fails to
      // compile unless it can be assigned from a Small.
      field = MakeSmall(n);
    }
  };
  NEROVA_BENCH_FIELDS(NEROVA_BENCH_FILL)
#undef NEROVA_BENCH_FILL
  return w;
}

std::vector<Small> MakeList() {
  std::vector<Small> list;
  list.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    list.push_back(MakeSmall(i));
  }
  return list;
}

template <class T>
void EncodeBench(benchmark::State& state, const T& value) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = Encode(value);
    if (!encoded) {
      state.SkipWithError(encoded.error().Message().c_str());
      return;
    }
    // The value does not change, so the length of the last text times the iteration count gives
    // the total. Freeing the text is part of the timed loop.
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

template <class T>
void DecodeBench(benchmark::State& state, const T& value) {
  // Encoded once before the loop, so only decoding is timed. A failure here ends the benchmark
  // before any iteration.
  auto text = Encode(value);
  if (!text) {
    state.SkipWithError(text.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    auto decoded = Decode<T>(*text);
    if (!decoded) {
      state.SkipWithError(decoded.error().Message().c_str());
      return;
    }
    // Passing the address makes the compiler assume the decoded contents are read, so the work is
    // kept.
    benchmark::DoNotOptimize(&*decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text->size()));
}

void BM_EncodeWideRecord(benchmark::State& state) {
  // Static, because the library may call this function several times while settling the iteration
  // count; the record is built on the first call only.
  static const Wide wide = MakeWide();
  EncodeBench(state, wide);
}
BENCHMARK(BM_EncodeWideRecord);

void BM_DecodeWideRecord(benchmark::State& state) {
  static const Wide wide = MakeWide();
  DecodeBench(state, wide);
}
BENCHMARK(BM_DecodeWideRecord);

void BM_EncodeList10k(benchmark::State& state) {
  static const std::vector<Small> list = MakeList();
  EncodeBench(state, list);
}
BENCHMARK(BM_EncodeList10k);

void BM_DecodeList10k(benchmark::State& state) {
  // A list of its own, equal to the one in BM_EncodeList10k because MakeList is deterministic.
  static const std::vector<Small> list = MakeList();
  DecodeBench(state, list);
}
BENCHMARK(BM_DecodeList10k);

}  // namespace
}  // namespace nerova::stdx::json
