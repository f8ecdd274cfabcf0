/*
 * Reads object attributes and realms from PostgreSQL, and decodes the JSON bucket list stored as
 * one of those attributes. The realm check goes through the realm lookup, which asks the
 * process-wide cache before the database and fills it after a successful query. The bucket lookup
 * runs the general attribute query for one camera and hands the text it finds to the decoder.
 * Failures come back as error results, and the realm check and the bucket lookup wrap them with
 * their own context.
 */
#include "store/conf.h"

#include <array>

#include "metrics/metrics.h"
#include "util/json_read.h"

namespace tarn::store {

namespace {

// A PostgreSQL array literal of texts: every element double-quoted, with a backslash before each
// double quote and backslash, so no element can read as NULL or split the list.
std::string PgTextArray(const std::vector<std::string>& items) {
  // The items a"b and c give {"a\"b","c"}; an empty list gives {}, which = ANY matches with
  // nothing, so the callers here add such a condition only for a list that has items.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// `column` counts from 0: a NULL in the third column reads "scan column 2 (val): NULL cannot be
// read as text".
util::Error NullCell(std::size_t column, std::string_view name) {
  return util::Error::Plain("scan column " + std::to_string(column) + " (" + std::string(name) +
                            "): NULL cannot be read as text");
}

}  // namespace

Task<util::Result<ObjAttr>> Conf::GetObjectAttributes(ObjectSelector sel) const {
  if (!sel.ObjidList && (sel.Type.empty() || sel.Realm.empty())) {
    co_return util::Fail(util::Error::New("objid list or realm should be provided"));
  }
  // Only fixed texts and parameter numbers go into the statement; the values travel as
  // parameters, the lists as one text[] each.
  std::vector<std::optional<std::string>> params;
  std::vector<std::string> conds;
  // The number is the list's size after the append, so the first value becomes $1. Each call must
  // therefore put its result into the statement, or the parameters and placeholders no longer
  // agree.
  auto param = [&params](std::string value) {
    params.emplace_back(std::move(value));
    return "$" + std::to_string(params.size());
  };
  if (sel.ObjidList && !sel.ObjidList->empty()) {
    conds.push_back("obj = ANY(" + param(PgTextArray(*sel.ObjidList)) + "::text[])");
  }
  if (!sel.Type.empty()) conds.push_back("type = " + param(sel.Type));
  if (!sel.Realm.empty()) conds.push_back("realm = " + param(sel.Realm));
  // For one id, type "camera" and one attribute this grows to ... WHERE obj = ANY($1::text[]) AND
  // type = $2) AND attr = ANY($3::text[]). The attribute filter stays outside the subselect, as it
  // restricts the attribute rows and not the objects.
  std::string sql = "SELECT obj, attr, val FROM _obj_attr WHERE obj IN (SELECT obj FROM _objs";
  // A present but empty id list with neither type nor realm leaves no conditions, and the
  // subselect then covers all of _objs.
  for (std::size_t i = 0; i < conds.size(); ++i) {
    sql += i == 0 ? " WHERE " : " AND ";
    sql += conds[i];
  }
  sql += ")";
  if (!sel.AttrList.empty())
    sql += " AND attr = ANY(" + param(PgTextArray(sel.AttrList)) + "::text[])";

  auto rows = co_await pool_->Query(std::move(sql), std::move(params));
  if (!rows) co_return util::Fail(rows.error());
  static constexpr std::string_view kColumns[] = {"obj", "attr", "val"};
  ObjAttr out;
  for (auto& row : rows->rows) {
    // All three cells are checked before any is dereferenced; a row that is too short counts as
    // NULL. One such cell fails the whole call, and the rows gathered so far are dropped.
    for (std::size_t i = 0; i < 3; ++i) {
      if (i >= row.size() || !row[i]) co_return util::Fail(NullCell(i, kColumns[i]));
    }
    out[*row[0]][*row[1]] = std::move(*row[2]);
  }
  co_return out;
}

Task<util::Result<std::string>> Conf::GetRealmForObjid(std::string objid) const {
  auto& cache = RealmCache::Instance();
  metrics::Metrics* metrics = metrics::Active();
  // An empty text stands for "no entry", so an object whose stored realm is empty counts as a miss
  // and is queried each time.
  if (std::string realm = cache.get(objid); !realm.empty()) {
    if (metrics) metrics->RealmCacheHits().Increment();
    co_return realm;
  }
  if (metrics) metrics->RealmCacheMisses().Increment();
  std::vector<std::optional<std::string>> params{objid};
  auto rows = co_await pool_->Query("SELECT realm FROM _objs WHERE obj = $1", std::move(params));
  if (!rows)
    co_return util::Fail(util::Error::New("Cannot get realm for objid: " + rows.error().Message()));
  if (rows->rows.empty())
    co_return util::Fail(util::Error::New("Object ID=" + objid + " not found"));
  auto& cell = rows->rows.front().front();
  if (!cell) {
    co_return util::Fail(
        util::Error::New("Cannot get realm for objid: " + NullCell(0, "realm").Message()));
  }
  // Only a realm that was found is cached: after an error, a missing object or a NULL, the next
  // call queries again. The cell is copied here because the next line moves it out.
  cache.set(objid, *cell);
  co_return std::move(*cell);
}

Task<util::Status> Conf::CheckRealm(std::string realm, std::string objid) const {
  auto objRealm = co_await GetRealmForObjid(objid);
  if (!objRealm)
    co_return util::Fail(util::Error::Wrap(objRealm.error(), "get realm for objid " + objid));
  if (*objRealm == realm) co_return util::Status{};
  co_return util::Fail(
      util::Error::New("object realm " + *objRealm + " doesn't match request realm " + realm));
}

Task<util::Result<std::vector<StorageBucket>>> Conf::GetStorageBuckets(std::string objid) const {
  ObjectSelector sel;
  sel.ObjidList = std::vector<std::string>{objid};
  // An object of another type yields no rows, hence no entry under `objid` and an empty list
  // below.
  sel.Type = "camera";
  sel.AttrList = {"STORAGE_BUCKETS"};
  auto attrs = co_await GetObjectAttributes(std::move(sel));
  if (!attrs) co_return util::Fail(util::Error::Wrap(attrs.error(), "get storage buckets"));
  auto obj = attrs->find(objid);
  if (obj == attrs->end()) co_return std::vector<StorageBucket>{};
  auto value = obj->second.find("STORAGE_BUCKETS");
  if (value == obj->second.end()) co_return std::vector<StorageBucket>{};
  auto buckets = DecodeStorageBuckets(value->second);
  if (!buckets) co_return util::Fail(util::Error::Wrap(buckets.error(), "get storage buckets"));
  co_return std::move(*buckets);
}

RealmCache& RealmCache::Instance() {
  static RealmCache cache;
  return cache;
}

std::string RealmCache::get(std::string_view objid) const {
  std::lock_guard lock(mu_);
  auto it = Objid2Realm.find(std::string(objid));
  // The copy is made while the lock is held, so a later set cannot touch what the caller got.
  return it == Objid2Realm.end() ? std::string() : it->second;
}

std::size_t RealmCache::Size() const {
  std::lock_guard lock(mu_);
  return Objid2Realm.size();
}

void RealmCache::set(std::string objid, std::string realm) {
  std::lock_guard lock(mu_);
  // Coroutines that miss on the same object at once may each query and store it; the last one to
  // store wins.
  Objid2Realm.insert_or_assign(std::move(objid), std::move(realm));
}

util::Result<std::vector<StorageBucket>> DecodeStorageBuckets(std::string_view json) {
  // The text members first, in the order of kTextFields; "assigned" last.
  static constexpr std::string_view kMembers[] = {"bucket", "poolid", "ttlHrs", "assigned"};
  static constexpr std::array<std::string StorageBucket::*, 3> kTextFields = {
      &StorageBucket::Bucket, &StorageBucket::PoolID, &StorageBucket::TTLHours};
  auto root = util::ParseJsonDocument(json);
  if (!root) return util::Fail(root.error());
  std::vector<StorageBucket> out;
  if (root->is_null()) return out;
  simdjson::dom::array list;
  if (root->get_array().get(list)) {
    return util::Fail(util::Error::Plain("storage buckets: expected an array, got " +
                                         std::string(util::JsonTypeName(*root))));
  }
  for (simdjson::dom::element item : list) {
    // Appended before the null check, so a null element keeps its place as a bucket of default
    // values, and out.size() - 1 is the element's index from 0 in the error text.
    StorageBucket& b = out.emplace_back();
    if (item.is_null()) continue;
    simdjson::dom::object obj;
    if (item.get_object().get(obj)) {
      return util::Fail(util::Error::Plain("storage bucket " + std::to_string(out.size() - 1) +
                                           ": expected an object, got " +
                                           std::string(util::JsonTypeName(item))));
    }
    for (auto [key, value] : obj) {
      const int i = util::MatchMember(key, kMembers);
      if (i < 0) continue;
      // The index picks both field and reader: "ttlHrs" is 2 and goes to TTLHours as text, while
      // "assigned" is 3, past the three text fields, and is read as an integer. A new text member
      // must go before "assigned" in kMembers and at the same place in kTextFields.
      const auto at = static_cast<std::size_t>(i);
      util::Status st = at < kTextFields.size()
                            ? util::ReadStringMember(value, kMembers[at], b.*kTextFields[at])
                            : util::ReadInt64Member(value, kMembers[at], b.Assigned);
      if (!st) return util::Fail(st.error());
    }
  }
  return out;
}

}  // namespace tarn::store
