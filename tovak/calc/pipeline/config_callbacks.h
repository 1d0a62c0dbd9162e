#pragma once
// tovak/calc/pipeline/config_callbacks.h: the configuration batcher's view of the graph's output, apart
// from the rest of PipelineCallbacks so that the batcher's users need not include it all.
//
//   ConfigMap         name-to-text configuration maps from the datastore
//   ConfigCallbacks   the three configuration layers, and the not-ready notice

#include "tovak/config/config.h"

namespace nerova::tovak::calc {

/// Name-to-value configuration maps from the datastore.
using ConfigMap = config::RawMap;

class ConfigCallbacks {
 public:
  virtual ~ConfigCallbacks() = default;
  /// The cluster's, the matching node selectors' and this host's datastore configuration.
  virtual void OnConfigUpdate(const ConfigMap& global, const ConfigMap& selector, const ConfigMap& host) = 0;
  virtual void OnDatastoreNotReady() = 0;
};

}  // namespace nerova::tovak::calc
