#pragma once

// Small helpers shared by the unit tests.

#include <chrono>
#include <cstdint>

#include "util/time.h"

namespace tarn::unit_testing {

/// The instant `seconds` whole seconds after 1970-01-01T00:00:00Z.
inline util::Instant At(int64_t seconds) { return util::Instant{std::chrono::seconds{seconds}}; }

}  // namespace tarn::unit_testing
