// The realm usage entries of the Redis cache (DecodeUsage). An entry that decodes is written
// back with EncodeJSON, as the cache writes it, and decoded again: the two readings must agree.
#include "fuzz_support.h"
#include "models/usage.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto usage = models::DecodeUsage(text);
  if (!usage) {
    FUZZ_CHECK(!usage.error().Message().empty(), text);
    return 0;
  }
  std::string again;
  models::EncodeJSON(*usage, again);
  auto reread = models::DecodeUsage(again);
  FUZZ_CHECK(reread.has_value(), again);
  FUZZ_CHECK(reread->Total == usage->Total, again);
  FUZZ_CHECK(reread->Pools == usage->Pools, again);
  return 0;
}
