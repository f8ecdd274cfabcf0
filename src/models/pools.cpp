/*
 * Writes a pool map through the caller's JSON writer, keeping an absent map distinct from an empty
 * one.
 */
#include "models/pools.h"

namespace tarn::models {

void WritePools(util::JsonWriter& w, const PoolFigures* pools) {
  if (pools == nullptr) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [pool, figure] : *pools) w.Key(pool).Int(figure);
  w.EndObject();
}

}  // namespace tarn::models
