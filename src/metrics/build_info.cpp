// The version and commit come from a header the build writes (cmake/build_info.cmake); only
// this file includes it, so a new commit recompiles nothing else.
#include "metrics/metrics.h"
#include "tarn_build_info.h"

namespace tarn::metrics {

std::string_view BuildVersion() { return TARN_BUILD_VERSION; }
std::string_view BuildCommit() { return TARN_BUILD_COMMIT; }

}  // namespace tarn::metrics
