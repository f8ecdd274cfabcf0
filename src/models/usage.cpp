/*
 * Adds up chunk sizes in total and per pool, converts them to mebibytes, and carries the record to
 * and from JSON. All AddBytes calls must come before ToMebibytes, since both work on the same
 * fields and nothing records the current unit.
 */
#include "models/usage.h"

#include <array>

#include "util/json.h"
#include "util/json_read.h"

namespace tarn::models {

namespace {

constexpr int64_t kMebibyte = 1024 * 1024;

// DecodeUsage branches on positions in this array, so its order must match the branches there.
constexpr std::array<std::string_view, 2> kUsageMembers = {"totalUsage", "poolUsage"};

util::Status addChecked(int64_t& sum, int64_t bytes) {
  if (__builtin_add_overflow(sum, bytes, &sum)) {
    return util::Fail(util::Error::New("sum of chunk sizes out of the 64-bit range"));
  }
  return {};
}

}  // namespace

util::Status Usage::AddBytes(std::string_view poolID, int64_t bytes) {
  // The total is raised before the pool. The overflow builtin stores the wrapped sum even when it
  // reports failure, so the figures are unusable after an error.
  if (auto st = addChecked(Total, bytes); !st) return st;
  if (poolID.empty()) return {};
  if (!Pools) Pools.emplace();
  auto it = Pools->try_emplace(std::string(poolID), 0).first;
  return addChecked(it->second, bytes);
}

// Two pools of 1572864 bytes each become 1 and 1, while their total of 3145728 becomes 3.
void Usage::ToMebibytes() {
  Total /= kMebibyte;
  if (!Pools) return;
  for (auto& [pool, value] : *Pools) value /= kMebibyte;
}

void EncodeJSON(const Usage& record, std::string& out) {
  util::JsonWriter w(out);
  w.BeginObject().Key("totalUsage").Int(record.Total).Key("poolUsage");
  WritePools(w, record.Pools ? &*record.Pools : nullptr);
  w.EndObject();
}

util::Result<Usage> DecodeUsage(std::string_view json) {
  auto root = util::ParseJsonDocument(json);
  if (!root) return util::Fail(root.error());
  Usage u;
  if (root->is_null()) return u;
  simdjson::dom::object obj;
  if (root->get_object().get(obj)) {
    return util::Fail(util::Error::Plain("usage record: expected an object, got " +
                                         std::string(util::JsonTypeName(*root))));
  }
  for (auto [key, value] : obj) {
    int member = util::MatchMember(key, kUsageMembers);
    if (member == 0) {
      if (auto st = util::ReadInt64Member(value, kUsageMembers[0], u.Total); !st)
        return util::Fail(st.error());
    } else if (member == 1) {
      if (value.is_null()) {
        // Drops the pools an earlier "poolUsage" member may have set, so the last occurrence
        // decides.
        u.Pools.reset();
        continue;
      }
      simdjson::dom::object pools;
      if (value.get_object().get(pools)) {
        return util::Fail(util::Error::Plain("member \"poolUsage\": expected an object, got " +
                                             std::string(util::JsonTypeName(value))));
      }
      // Starts from an empty map, so a repeated member replaces the earlier pools instead of
      // adding to them.
      u.Pools.emplace();
      for (auto [pool, figure] : pools) {
        int64_t n = 0;  // a null figure reads as 0
        if (auto st = util::ReadInt64Member(figure, "poolUsage", n); !st)
          return util::Fail(st.error());
        (*u.Pools)[std::string(pool)] = n;
      }
    }
  }
  return u;
}

}  // namespace tarn::models
