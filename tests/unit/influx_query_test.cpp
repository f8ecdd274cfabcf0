/*
 * Checks how one answer cell becomes an integer and how query parameters are written as JSON. Both
 * tests call free functions on literal values, with no server and no shared state. A cell that
 * doesn't convert gives 0 rather than an error, so 0 can mean a real zero or unusable text.
 */
#include "store/influx_query.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarn::store {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(InfluxQueryTest, ParseIntCells) {
  using K = Cell::Kind;
  struct Case {
    Cell cell;
    int64_t want;
  };
  // Past the int64 range the kinds differ: 9223372036854775808 clamps to kMax as a number cell but
  // gives 0 as a string cell. A fraction or exponent gives 0 even when the value is whole, as with
  // 100.0.
  const Case cases[] = {
      {{K::kNumber, "1048576"}, 1048576},
      {{K::kNumber, "-42"}, -42},
      {{K::kNumber, "0"}, 0},
      {{K::kNumber, "9223372036854775807"}, kMax},
      {{K::kNumber, "9223372036854775808"}, kMax},
      {{K::kNumber, "123456789012345678901234567890"}, kMax},
      {{K::kNumber, "-9223372036854775808"}, kMin},
      {{K::kNumber, "-9223372036854775809"}, kMin},
      {{K::kNumber, "1.5"}, 0},
      {{K::kNumber, "100.0"}, 0},
      {{K::kNumber, "2e3"}, 0},
      {{K::kString, "2048"}, 2048},
      {{K::kString, "+7"}, 7},
      {{K::kString, "-7"}, -7},
      {{K::kString, "007"}, 7},
      {{K::kString, "9223372036854775807"}, kMax},
      {{K::kString, "-9223372036854775808"}, kMin},
      {{K::kString, "9223372036854775808"}, 0},
      {{K::kString, "-9223372036854775809"}, 0},
      {{K::kString, "12 "}, 0},
      {{K::kString, " 12"}, 0},
      {{K::kString, ""}, 0},
      {{K::kString, "+"}, 0},
      {{K::kString, "1.5"}, 0},
      {{K::kString, "1e3"}, 0},
      {{K::kString, "0x10"}, 0},
      {{K::kString, "abc"}, 0},
      {{K::kNull, ""}, 0},
      {{K::kTrue, ""}, 0},
      {{K::kFalse, ""}, 0},
      {{K::kOther, ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cell.text) + " kind " + std::to_string(int(c.cell.kind)));
    EXPECT_EQ(parseInt(c.cell), c.want);
    EXPECT_EQ(parseInt64(c.cell), c.want);
  }
}

TEST(InfluxQueryTest, ParamsJson) {
  EXPECT_EQ(influxParamsJson({}), "{}");
  // The output puts location before objid although they are given the other way round.
  EXPECT_EQ(influxParamsJson({{"objid", "a\"b\\c<&>"}, {"location", "cloud"}}),
            R"({"location":"cloud","objid":"a\"b\\c\u003c\u0026\u003e"})");
}

}  // namespace
}  // namespace tarn::store
