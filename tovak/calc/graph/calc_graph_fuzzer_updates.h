#pragma once
// tovak/calc/graph/calc_graph_fuzzer_updates.h: the updates of the calculation graph's fuzz target,
// read from its input: workload endpoints, policies, nodes with BGP addresses of every form,
// ready flags, values of the wrong kind for their key, pools, network sets, host
// configuration, tiers, and value-less "new" and deleted updates of every key type.

#include "lib/backend/api/syncer.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace nerova::tovak::calc::graphfuzzing {

// Reads the input a byte at a time; zeros once it is used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Done() const { return pos_ >= size_; }
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  template <class T, size_t N>
  const T& Pick(const std::array<T, N>& choices) {
    return choices[Next() % N];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

/// The next update the input describes.
backend::api::Update NextUpdate(Bytes& in);

}  // namespace nerova::tovak::calc::graphfuzzing
