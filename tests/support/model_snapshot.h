#pragma once
// tests/support/model_snapshot.h: datastore snapshots as (path, stored bytes) pairs, each built
// once on first use, for benchmarks of what a receiver does with a snapshot.
//
//   V3Pairs    75,000 pairs: 50,000 workload endpoints (v3 internal resources), 5,000 v3 network
//              policies (namespaced and global), 20,000 v1 allocation blocks (/26, partly
//              allocated)
//   FullPairs  106,000 pairs, what a node's policy agent receives at its initial sync on a large
//              cluster: 50,000 v1 workload endpoints (8 labels, one of 500 label sets; 1 or 2
//              IPv4 nets; 2 ports), 5,000 v1 policies (10 rules on average, 1% with 200 rules),
//              1,000 profiles as their rules and labels, 20,000 full v1 allocation blocks, and
//              1,000 small but complete v3 objects of each registered resource kind
//
// The pair makers give the i-th value of one kind as the full snapshot holds it. Building a
// snapshot from several threads at once is safe (the first builds it). A value that cannot be
// written throws std::runtime_error naming its key.

#include "lib/backend/model/key.h"

#include <string>
#include <vector>

namespace nerova::tests::model_snapshot {

/// One stored pair and the key its path names.
struct Pair {
  std::string path;
  std::string bytes;
  backend::model::Key key;
};

/// The v3 snapshot (75,000 pairs).
const std::vector<Pair>& V3Pairs();
/// The full snapshot (106,000 pairs).
const std::vector<Pair>& FullPairs();

/// The i-th full allocation block (all 64 ordinals allocated, 16 attribute records).
backend::model::KVPair FullBlockPair(int i);
/// The i-th v1 workload endpoint, with the labels of label set i % 500.
backend::model::KVPair V1EndpointPair(int i);
/// The i-th v3 workload endpoint.
backend::model::KVPair V3EndpointPair(int i);
/// The i-th v1 policy.
backend::model::KVPair V1PolicyPair(int i);
/// The TovakConfiguration "default" with every field set.
backend::model::KVPair TovakConfigurationPair();

}  // namespace nerova::tests::model_snapshot
