#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "models/pools.h"
#include "util/error.h"

namespace tarn::models {

/// The storage usage report of an object or a realm: sums of the chunks' sizes, in mebibytes,
/// in total and per storage pool. Also the realm's cache entry, written by EncodeJSON with the
/// members in this order.
struct Usage {
  int64_t Total = 0;  // "totalUsage"
  /// "poolUsage". Present in every computed record (NewUsage); a cache entry written without
  /// the member decodes to nullopt, which the answer writes as null.
  std::optional<PoolFigures> Pools;

  /// Adds one sum of bytes to the total and, when `poolID` is not empty, to that pool. Fails
  /// when a figure would leave the 64-bit range.
  util::Status AddBytes(std::string_view poolID, int64_t bytes);
  /// Turns every figure from bytes into whole mebibytes, each truncated toward zero on its own,
  /// so the total may exceed the sum of the pools.
  void ToMebibytes();
};

/// A record with total 0 and an empty pool map (written as {}, never null).
inline Usage NewUsage() { return Usage{0, PoolFigures{}}; }

/// {"totalUsage":N,"poolUsage":{...}}: the pools as WritePools writes them, or null.
void EncodeJSON(const Usage& record, std::string& out);

/// Reads a cache entry: a JSON object whose members are matched without regard to letter case,
/// both optional, others ignored; null reads as an empty record without pools. Fails on
/// anything else (invalid JSON, other types, fractions, values out of range).
util::Result<Usage> DecodeUsage(std::string_view json);

}  // namespace tarn::models
