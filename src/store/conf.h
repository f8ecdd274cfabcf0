#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/postgres.h"
#include "util/async.h"
#include "util/error.h"

namespace tarn::store {

/// What the attribute query selects. It needs a present ObjidList (which may be empty), or
/// both Type and Realm.
struct ObjectSelector {
  std::optional<std::vector<std::string>> ObjidList;  // only these objects (when not empty)
  std::string Type;                                   // only objects of this type (when set)
  std::string Realm;                                  // only objects of this realm (when set)
  std::vector<std::string> AttrList;                  // only these attributes (when not empty)
};

/// Object id -> attribute name -> value. Only objects with at least one selected attribute.
using ObjAttr = std::map<std::string, std::map<std::string, std::string>>;

/// One storage bucket of a camera, as its STORAGE_BUCKETS attribute lists it.
struct StorageBucket {
  std::string Bucket;    // "bucket"
  std::string PoolID;    // "poolid"
  std::string TTLHours;  // "ttlHrs": retention in hours, decimal text
  int64_t Assigned = 0;  // "assigned"
};

/// The process-wide object id -> realm cache. Entries are only added; none expires. Its lock is
/// held only for one map access at a time, never across a store call.
class RealmCache {
 public:
  /// The one instance, created empty on first use.
  static RealmCache& Instance();

  /// The cached realm, or the empty text when the object has no entry.
  std::string get(std::string_view objid) const;
  /// Adds or replaces the entry of `objid`.
  void set(std::string objid, std::string realm);
  /// The number of entries.
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> Objid2Realm;  // guarded by mu_
};

/// Decodes a STORAGE_BUCKETS value: a JSON array of bucket objects, or null for none. Member
/// names match exactly or else without regard to letter case, other members are ignored, a
/// member given twice takes its later value, null members and null elements leave fields empty.
/// "bucket", "poolid" and "ttlHrs" must be strings, "assigned" an integer without fraction or
/// exponent in the signed 64-bit range; anything else, and data after the array, fails.
util::Result<std::vector<StorageBucket>> DecodeStorageBuckets(std::string_view json);

/// The object-configuration view of the Store, read from PostgreSQL. Holds only a reference to
/// the Database's PostgreSQL handle, which Connect fills before requests are served, and uses
/// the process-wide RealmCache. The coroutines of its operations hold `this`: the view must
/// outlive every awaitable it returns, as the Store's own view does (the Store outlives every
/// request). Its operations may run on any number of coroutines at once.
class Conf {
 public:
  explicit Conf(const std::shared_ptr<db::PgPool>& pool) : pool_(pool) {}

  /// Attributes of the selected objects. Every id, the type, the realm and every attribute name
  /// travel as statement parameters. Fails at once with "objid list or realm should be provided"
  /// unless the selector has an id list or both a type and a realm; a store failure (a NULL cell
  /// included) is passed on as the client's error.
  Task<util::Result<ObjAttr>> GetObjectAttributes(ObjectSelector selector) const;

  /// The realm of an object, from the realm cache or else from _objs (and then cached). Errors:
  /// "Object ID=<id> not found"; "Cannot get realm for objid: <store failure>".
  Task<util::Result<std::string>> GetRealmForObjid(std::string objid) const;

  /// No error when the object's realm is exactly `realm`. Errors: the lookup's error in the
  /// context "get realm for objid <id>"; "object realm <a> doesn't match request realm <b>".
  Task<util::Status> CheckRealm(std::string realm, std::string objid) const;

  /// The storage buckets of a camera, in the order its STORAGE_BUCKETS attribute lists them;
  /// empty when the object is no camera or has no such attribute. Failures of the query or of the
  /// decoding carry the context "get storage buckets".
  Task<util::Result<std::vector<StorageBucket>>> GetStorageBuckets(std::string objid) const;

 private:
  const std::shared_ptr<db::PgPool>& pool_;  // the Database's handle, filled by Connect
};

}  // namespace tarn::store
