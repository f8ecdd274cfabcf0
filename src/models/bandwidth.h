#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "models/pools.h"

namespace tarn::models {

/// The bandwidth usage report of a realm: the sum of the statistics' `consumed` over the rows
/// counted, in total and per storage pool, in the table's own unit.
struct BandwidthUsage {
  int64_t Total = 0;  // "totalStream"
  PoolFigures Pools;  // "poolStream"
};

inline BandwidthUsage NewBandwidthUsage() { return BandwidthUsage{}; }

}  // namespace tarn::models
