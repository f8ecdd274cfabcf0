#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "util/json.h"

namespace tarn::models {

/// Figures by storage pool id, in ascending byte order of the ids.
using PoolFigures = std::map<std::string, int64_t>;

/// Writes a pool map as one JSON value: an object of the figures by pool id, or null without a
/// map. The usage answer's "poolUsage", the bandwidth answer's "poolStream" and the realm usage
/// cache entry's "poolUsage" are all written by it.
void WritePools(util::JsonWriter& w, const PoolFigures* pools);

}  // namespace tarn::models
