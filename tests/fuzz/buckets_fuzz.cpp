// The STORAGE_BUCKETS attribute of a camera (DecodeStorageBuckets) and the retention hours the
// coverage report reads from its last bucket (ParseTTLHours). A list that decodes is written back
// as JSON and decoded again: the two readings must agree.
#include "fuzz_support.h"
#include "models/coverage.h"
#include "store/conf.h"
#include "util/json.h"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto buckets = store::DecodeStorageBuckets(text);
  if (!buckets) {
    FUZZ_CHECK(!buckets.error().Message().empty(), text);
    return 0;
  }
  std::string again;
  util::JsonWriter w(again);
  w.BeginArray();
  for (const store::StorageBucket& b : *buckets) {
    w.BeginObject();
    w.Key("bucket").String(b.Bucket);
    w.Key("poolid").String(b.PoolID);
    w.Key("ttlHrs").String(b.TTLHours);
    w.Key("assigned").Int(b.Assigned);
    w.EndObject();
    auto hours = models::ParseTTLHours(b.TTLHours);
    if (!hours) {
      // The conversion error itself, naming the member and quoting its text.
      const std::string& message = hours.error().Message();
      FUZZ_CHECK(
          message.starts_with("ttlHrs \"") && (message.ends_with("\" is not a decimal integer") ||
                                               message.ends_with("\" is out of the 64-bit range")),
          message);
    }
  }
  w.EndArray();
  auto reread = store::DecodeStorageBuckets(again);
  FUZZ_CHECK(reread.has_value(), again);
  FUZZ_CHECK(reread->size() == buckets->size(), again);
  for (std::size_t i = 0; i < buckets->size(); ++i) {
    const store::StorageBucket &a = (*buckets)[i], &b = (*reread)[i];
    FUZZ_CHECK(a.Bucket == b.Bucket && a.PoolID == b.PoolID && a.TTLHours == b.TTLHours &&
                   a.Assigned == b.Assigned,
               again);
  }
  return 0;
}
