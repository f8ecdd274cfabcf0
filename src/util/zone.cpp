#include "util/zone.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace tarn::util {

namespace {

using Seconds = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

Seconds AsPoint(int64_t t) { return Seconds(std::chrono::seconds(t)); }
int64_t AsUnix(Seconds p) { return p.time_since_epoch().count(); }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-';
}

// The directory of the zone database, as the zone reader looks it up.
std::string ZoneDirectory() {
  const char* dir = std::getenv("TZDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo";
}

// Whether the database holds a zone file `name`: a regular file that lies inside the database
// once every link is followed ("localtime" points out of it, at the host's own setting).
bool InDatabase(const std::string& name) {
  const std::string dir = ZoneDirectory();
  char* realDir = ::realpath(dir.c_str(), nullptr);
  if (realDir == nullptr) return false;
  const std::string root = std::string(realDir) + "/";
  std::free(realDir);
  const std::string path = dir + "/" + name;
  char* realPath = ::realpath(path.c_str(), nullptr);
  if (realPath == nullptr) return false;
  const std::string resolved(realPath);
  std::free(realPath);
  struct stat info {};
  return resolved.starts_with(root) && ::stat(resolved.c_str(), &info) == 0 &&
         S_ISREG(info.st_mode);
}

// Floor division for the possibly negative local seconds.
int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

}  // namespace

struct Zone::Impl {
  cctz::time_zone zone;
};

bool IsZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '-') return false;
  std::size_t partStart = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view part = name.substr(partStart, i - partStart);
      if (part.empty()) return false;  // a leading, trailing or doubled "/"
      partStart = i + 1;
      continue;
    }
    if (!IsNameChar(name[i])) return false;  // "." among them: no "." or ".." part
  }
  return true;
}

Result<Zone> Zone::Load(std::string_view name) {
  auto fail = [&](std::string why) -> Result<Zone> {
    return Fail(Error::Wrap(Error::Plain(why), "load time zone"));
  };
  if (!IsZoneName(name)) return fail("not a zone name");
  const std::string text(name);
  // "localtime" is the host's own setting, "right/" zones count leap seconds (Unix time does
  // not), "posix/" repeats the database under a second name.
  if (text == "localtime" || text.starts_with("right/") || text.starts_with("posix/") ||
      !InDatabase(text)) {
    return fail("unknown time zone " + text);
  }
  auto impl = std::make_shared<Impl>();
  if (!cctz::load_time_zone(text, &impl->zone)) return fail("cannot read time zone " + text);
  return Zone(std::move(impl));
}

int64_t Zone::Offset(int64_t t) const { return impl_->zone.lookup(AsPoint(t)).offset; }

int64_t Zone::BucketStart(int64_t t, int64_t offset, Interval interval) const {
  const int64_t width = interval == Interval::kDay ? 86400 : 3600;
  // The local clock's reading of `t`, cut down to its day or hour.
  const int64_t local = FloorDiv(t + offset, width) * width;
  const cctz::civil_second label =
      cctz::civil_second(1970, 1, 1, 0, 0, 0) + static_cast<cctz::diff_t>(local);
  const auto found = impl_->zone.lookup(label);
  switch (found.kind) {
    case cctz::time_zone::civil_lookup::SKIPPED:
      // The clock jumped over the label's first reading: the bucket begins at the jump.
      return AsUnix(found.trans);
    case cctz::time_zone::civil_lookup::REPEATED:
    case cctz::time_zone::civil_lookup::UNIQUE:
    default:
      return AsUnix(found.pre);
  }
}

std::vector<Zone::Stretch> Zone::Stretches(int64_t from, int64_t to) const {
  std::vector<Stretch> out;
  int64_t at = from;
  while (at < to) {
    const int64_t offset = Offset(at);
    int64_t next = to;
    // Transitions that change only the abbreviation or the daylight flag do not cut.
    Seconds probe = AsPoint(at);
    cctz::time_zone::civil_transition change;
    while (impl_->zone.next_transition(probe, &change)) {
      const auto found = impl_->zone.lookup(change.to);
      const int64_t when = AsUnix(found.trans);
      if (when >= to) break;
      if (when <= AsUnix(probe)) break;  // no progress: treat as none
      if (Offset(when) != offset) {
        next = when;
        break;
      }
      probe = AsPoint(when);
    }
    out.push_back({at, next, offset});
    at = next;
  }
  return out;
}

}  // namespace tarn::util
