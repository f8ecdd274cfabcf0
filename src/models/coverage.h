#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tarn::models {

/// The stream ids a client may name in the "streams" parameter of the coverage report. "-1"
/// stands for all streams and never reaches a stream condition.
inline constexpr std::array<std::string_view, 5> StreamIDStrMap = {"-1", "0", "1", "2", "10"};
/// The streams for which the coverage report always carries a list, possibly empty.
inline constexpr std::array<std::string_view, 4> StreamIDsStr = {"0", "1", "2", "10"};
/// The streams the extended coverage report pre-fills.
inline constexpr std::array<std::string_view, 4> DefaultStreams = {"0", "1", "2", "10"};
/// The storage locations the reports know; the only values of their "location" parameter.
inline constexpr std::array<std::string_view, 2> DefaultLocations = {"cloud", "local"};

/// The "streamNumber" parameter of the extended coverage report and of the timeline reports:
/// empty reads as "-1", which stands for all streams; any other text is one stream, passed on as
/// it is and never refused.
inline std::string StreamNumber(std::string_view text) {
  return text.empty() ? std::string("-1") : std::string(text);
}

/// The stream list a StreamNumber asks the job query for: none (all streams) for "-1", else the
/// number alone.
inline std::vector<std::string> StreamNumberList(std::string_view streamNumber) {
  if (streamNumber == "-1") return {};
  return {std::string(streamNumber)};
}

/// Enters, in `streams` (stream key -> location -> list), an empty location map for every
/// DefaultStreams member selected by `stream` ("-1" or empty selects all, else the equal one),
/// with an empty list for every DefaultLocations member selected by `location` (empty selects
/// both, else the equal one). A stream outside DefaultStreams enters nothing.
template <class Streams>
void PrefillDefaults(Streams& streams, std::string_view stream, std::string_view location) {
  for (std::string_view s : DefaultStreams) {
    if (!(stream == "-1" || stream.empty() || stream == s)) continue;
    auto& locations = streams[std::string(s)];
    for (std::string_view l : DefaultLocations) {
      if (location.empty() || location == l) locations.try_emplace(std::string(l));
    }
  }
}

/// Whether `id` is a member of StreamIDStrMap.
bool IsStreamID(std::string_view id);
/// Whether `location` is a member of DefaultLocations (exact, case-sensitive).
bool IsDefaultLocation(std::string_view location);

/// The stream list of a "streams" parameter: every "[" and "]" removed, the rest split at ",",
/// and of the pieces, in order, those that are members of StreamIDStrMap other than "-1".
/// Anything else (blanks around an id, empty pieces, unknown ids) is dropped without an error;
/// duplicates stay. An empty list means all streams.
std::vector<std::string> ParseStreamList(std::string_view streams);

/// Whether a zero-size job that started at `timestamp` (Unix seconds) is too old to count at
/// `now`: `now` lies strictly more than 60 seconds after it, compared with the clock's
/// sub-second precision. Jobs in the future are never too old.
bool ZeroSizeExpired(int64_t timestamp, std::chrono::system_clock::time_point now);

/// The retention hours of a storage bucket's "ttlHrs" text: an optional sign and decimal digits
/// within the signed 64-bit range, nothing else. Any other text gives the conversion error
/// itself (a message without a stack, no context added): the report answers with it as it is.
util::Result<int64_t> ParseTTLHours(std::string_view text);

/// Stream key -> start times (Unix seconds), in the order the chunks were added.
using StreamTimes = std::map<std::string, std::vector<int64_t>, std::less<>>;
/// Object id -> its streams.
using ObjectStreams = std::map<std::string, StreamTimes, std::less<>>;

/// The coverage report: per object and stream, the start times of the complete chunks and,
/// apart from them, of the partial chunks, with the objects' retention hours. Also the answer
/// body, written by EncodeJSON with the members in this order.
struct Coverage {
  std::string Error;                        // "error": empty in an answer
  int64_t Code = 200;                       // "code"
  ObjectStreams Coverage;                   // "coverage": complete chunks
  std::map<std::string, int64_t> TTLHours;  // "ttl_hours": retention hours by object id
  ObjectStreams Partial;                    // "partial_coverage": partial chunks

  /// Appends `start` to the list of `objID` and `stream` in Partial when `partial` is set, else
  /// in Coverage, creating the object's map and the stream's list when missing.
  void AddChunk(std::string_view objID, int64_t stream, int64_t start, bool partial);
};

/// Appends chunks of one object to a Coverage record as AddChunk does, remembering the lists it
/// appended to: a report spreads a million chunks over a few lists, which are then not looked up
/// by their keys for every chunk. The record must outlive the appender and keep its entries.
class CoverageAppender {
 public:
  CoverageAppender(models::Coverage& record, std::string_view objID)
      : record_(record), objID_(objID) {}
  void Add(int64_t stream, int64_t start, bool partial);

 private:
  struct List {
    int64_t stream;
    bool partial;
    std::vector<int64_t>* times;
  };
  models::Coverage& record_;
  std::string_view objID_;
  std::vector<List> lists_;
};

/// A record with an empty inner map under Coverage and under Partial for each object id (nothing
/// under TTLHours), Error empty and Code 200.
Coverage NewCoverage(const std::vector<std::string>& objIDs);

/// One chunk of the extended coverage report.
struct ChunkEx {
  int64_t Unix = 0;  // "ts": start time, Unix seconds
  int64_t Size = 0;  // "size": bytes, also when 0 or negative
};

/// Location -> chunks.
using LocationChunks = std::map<std::string, std::vector<ChunkEx>, std::less<>>;

/// The extended coverage report of one object: every chunk with its size, by stream key and
/// storage location. Also the answer body, written by EncodeJSON with the members in this order.
struct CoverageX {
  std::string Error;                                            // "error"
  int64_t Code = 200;                                           // "code"
  std::string ObjID;                                            // "objid"
  std::map<std::string, LocationChunks, std::less<>> Coverage;  // "coverage"

  /// Appends (start, size) to the list of `stream` and `location`, creating the stream's map and
  /// the location's list when missing.
  void AddChunk(int64_t stream, std::string_view location, int64_t start, int64_t size);

  /// Orders every list by Unix, ascending; chunks with equal start times keep no particular
  /// order.
  void Sort();
};

/// Appends chunks to a CoverageX record as AddChunk does, remembering the lists it appended to
/// (see CoverageAppender). The record must outlive the appender and keep its entries.
class CoverageXAppender {
 public:
  explicit CoverageXAppender(CoverageX& record) : record_(record) {}
  void Add(int64_t stream, std::string_view location, int64_t start, int64_t size);

 private:
  struct List {
    int64_t stream;
    std::string location;
    std::vector<ChunkEx>* chunks;
  };
  CoverageX& record_;
  std::vector<List> lists_;
};

/// A record for `objID` whose Coverage holds, for every DefaultStreams member selected by
/// `stream` ("-1" or empty selects all, else the equal one), a map with an empty list for every
/// DefaultLocations member selected by `location` (empty selects both, else the equal one). A
/// stream outside DefaultStreams pre-fills nothing.
CoverageX NewCoverageX(std::string objID, std::string_view stream, std::string_view location);

/// The JSON body of a record: compact, records in declaration order, maps by byte order of their
/// keys, every list an array (never null). Appends to `out`.
void EncodeJSON(const Coverage& record, std::string& out);
void EncodeJSON(const CoverageX& record, std::string& out);
/// The same, freeing each list of the record once it is written, so that the answer text and
/// the record never stay resident together in full; the record is left with empty lists.
void EncodeJSON(Coverage&& record, std::string& out);
void EncodeJSON(CoverageX&& record, std::string& out);

}  // namespace tarn::models
