#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tarn::models {

/// One recorded chunk as the job query decodes it from a point of the "jobs" measurement.
/// Members a row lacks, or whose cell cannot be converted, keep their zero value.
struct Job {
  std::string ObjID;      // "objid"
  std::string RealmID;    // "realmid"
  int64_t Stream = 0;     // "stream"; the reports skip negative numbers
  int64_t Codec = 0;      // "codec"
  int64_t Timestamp = 0;  // "time", Unix seconds
  int64_t Length = 0;     // "length", seconds
  int64_t Size = 0;       // "size", bytes; zero and negative sizes have meanings of their own
  std::string Location;   // "location": "cloud" or "local"
};

/// Receives the decoded jobs one by one, in the answer's order. The reference is valid only for
/// the call: the decoder reuses one Job for every row, so a long answer costs no allocation per
/// row and never holds the whole list.
using JobSink = std::function<void(const Job&)>;

}  // namespace tarn::models
