// The tables of the application database: column descriptions, the CREATE statements built from them, the row
// record that one row of each table becomes, the companion (a partial row) through which every write passes, and
// the converters between stored values and in-memory values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QSqlRecord>
#include <QVariant>

#include "app/database/db_error.h"
#include "app/models/core_data.h"
#include "app/models/enums.h"
#include "app/models/record.h"
#include "app/models/time_values.h"

namespace tarvolen::database {

using models::DateTime;
using models::List;
using models::Map;
using models::Set;

enum class SqlType { integer, text };

// One column as the table declares it.
struct ColumnDef {
  std::string_view name;   // SQL name
  std::string_view field;  // the member of the row record and of the companion
  SqlType type = SqlType::text;
  bool nullable = false;
  bool required = false;              // a new row must supply it (no default, not null)
  std::string_view defaultValue;      // the default's literal; empty when there is none
  std::string_view constraint;        // CHECK or REFERENCES text; empty when there is none
  bool converted = false;             // written and read through a converter (enumerations, JSON)

  // The column definition inside CREATE TABLE: "\"src\" INTEGER NOT NULL DEFAULT 0 CHECK (\"src\" IN (0, 1))".
  std::string definition() const;
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  std::string_view primaryKey;
  std::span<const std::string_view> requiredChecks;  // columns that an insert must give (validation)
  bool hiddenRowid = false;  // TEXT key: the companion carries SQLite's row id as `rowid`

  const ColumnDef* column(std::string_view sqlName) const;
};

// The values a write sets, in column order: SQL column name and stored value. A null QVariant is SQL NULL; a
// column that is not listed is not written.
using ColumnValues = std::vector<std::pair<std::string_view, QVariant>>;

// A value as SQLite stores it, read from a result row without a QVariant in between: text and blob bytes are
// borrowed from the row and stay valid until it moves on.
struct StoredValue {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;

  bool isNull() const { return kind == Kind::null; }
  QVariant toVariant() const;
};

// ---------------------------------------------------------------------------------------------------------------
// Converters: in-memory value to stored value and back. The stored form follows the C++ type: flags 0/1,
// date-times whole seconds since the epoch (read back as local time), enumerations by member name, maps, sets and
// lists as compact JSON text, SubscriptionInfo as its JSON object.

namespace convert {

QVariant toSql(std::int64_t v);
QVariant toSql(bool v);
QVariant toSql(const std::string& v);
QVariant toSql(const DateTime& v);
QVariant toSql(const Map<std::string, std::string>& v);
QVariant toSql(const Set<std::string>& v);
QVariant toSql(const List<std::string>& v);
QVariant toSql(const models::SubscriptionInfo& v);
template <models::Enumeration E>
QVariant toSql(E v) {
  return toSql(std::string(models::valueName(v)));
}
template <class T>
QVariant toSql(const std::optional<T>& v) {
  return v ? toSql(*v) : QVariant();
}

// Readers of a non-null stored value; `where` names the column in error texts.
DbResult<std::int64_t> readInt(const QVariant& raw, std::string_view where);
DbResult<bool> readFlag(const QVariant& raw, std::string_view where);  // 0 is false, any other number true
DbResult<std::string> readText(const QVariant& raw, std::string_view where);
DbResult<DateTime> readDateTime(const QVariant& raw, std::string_view where);
DbResult<Map<std::string, std::string>> readStringMap(const QVariant& raw, std::string_view where);
DbResult<Set<std::string>> readStringSet(const QVariant& raw, std::string_view where);
DbResult<List<std::string>> readStringList(const QVariant& raw, std::string_view where);
DbResult<models::SubscriptionInfo> readSubscriptionInfo(const QVariant& raw, std::string_view where);
// The member with exactly that name; an unknown name is an error carrying the text.
DbResult<std::size_t> readEnumIndex(const QVariant& raw, std::span<const std::string_view> names,
                                    std::string_view where);

// The same readers straight from the stored value: integers, flags, texts and enumerations without the
// round trip through UTF-16; the other kinds go through their QVariant reader.
DbResult<std::int64_t> readInt(const StoredValue& raw, std::string_view where);
DbResult<std::string> readText(const StoredValue& raw, std::string_view where);
DbResult<std::size_t> readEnumIndex(const StoredValue& raw, std::span<const std::string_view> names,
                                    std::string_view where);

template <class T>
struct Reader;
template <>
struct Reader<std::int64_t> {
  static DbResult<std::int64_t> read(const QVariant& r, std::string_view w) { return readInt(r, w); }
  static DbResult<std::int64_t> read(const StoredValue& r, std::string_view w) { return readInt(r, w); }
};
template <>
struct Reader<bool> {
  static DbResult<bool> read(const QVariant& r, std::string_view w) { return readFlag(r, w); }
  static DbResult<bool> read(const StoredValue& r, std::string_view w) {
    auto v = readInt(r, w);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
  }
};
template <>
struct Reader<std::string> {
  static DbResult<std::string> read(const QVariant& r, std::string_view w) { return readText(r, w); }
  static DbResult<std::string> read(const StoredValue& r, std::string_view w) { return readText(r, w); }
};
template <>
struct Reader<DateTime> {
  static DbResult<DateTime> read(const QVariant& r, std::string_view w) { return readDateTime(r, w); }
};
template <>
struct Reader<Map<std::string, std::string>> {
  static auto read(const QVariant& r, std::string_view w) { return readStringMap(r, w); }
};
template <>
struct Reader<Set<std::string>> {
  static auto read(const QVariant& r, std::string_view w) { return readStringSet(r, w); }
};
template <>
struct Reader<List<std::string>> {
  static auto read(const QVariant& r, std::string_view w) { return readStringList(r, w); }
};
template <>
struct Reader<models::SubscriptionInfo> {
  static auto read(const QVariant& r, std::string_view w) { return readSubscriptionInfo(r, w); }
};
template <models::Enumeration E>
struct Reader<E> {
  template <class V>
  static DbResult<E> read(const V& r, std::string_view w) {
    auto i = readEnumIndex(r, models::kEnumNames<E>, w);
    if (!i) return std::unexpected(i.error());
    return static_cast<E>(*i);
  }
};

// The reader of T for a value of kind V: the stored-value form where T has one, else through QVariant.
template <class T, class V>
auto readValue(const V& raw, std::string_view where) {
  if constexpr (std::is_same_v<V, StoredValue>) {
    if constexpr (requires { Reader<T>::read(raw, where); })
      return Reader<T>::read(raw, where);
    else
      return Reader<T>::read(raw.toVariant(), where);
  } else {
    return Reader<T>::read(QVariant(raw), where);
  }
}

}  // namespace convert

// ---------------------------------------------------------------------------------------------------------------
// Row records: one full row of a table, members in column order.
//
// They compare by value, their map, set and list members included, like every other record here: two reads of one
// row are equal. Telling such members apart by instance would make equality depend on whether two reads happened
// to share storage, which says nothing about the rows.

struct RawProfile {
  std::int64_t id = 0;
  std::string label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<DateTime> lastUpdateDate;
  models::OverwriteType overwriteType = models::OverwriteType::standard;
  std::optional<std::int64_t> scriptId;
  std::int64_t autoUpdateDurationMillis = 0;
  std::optional<models::SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = false;
  Map<std::string, std::string> selectedMap;
  Set<std::string> unfoldSet;
  std::optional<std::int64_t> order;

  TV_RECORD(RawProfile, TV_FIELD(id), TV_FIELD(label), TV_FIELD(currentGroupName), TV_FIELD(url),
            TV_FIELD(lastUpdateDate), TV_FIELD(overwriteType), TV_FIELD(scriptId), TV_FIELD(autoUpdateDurationMillis),
            TV_FIELD(subscriptionInfo), TV_FIELD(autoUpdate), TV_FIELD(selectedMap), TV_FIELD(unfoldSet),
            TV_FIELD(order))
};

struct RawScript {
  std::int64_t id = 0;
  std::string label;
  DateTime lastUpdateTime;

  TV_RECORD(RawScript, TV_FIELD(id), TV_FIELD(label), TV_FIELD(lastUpdateTime))
};

struct RawRule {
  std::int64_t id = 0;
  models::RuleAction ruleAction = models::RuleAction::DOMAIN;
  std::optional<std::string> content;
  std::optional<std::string> ruleTarget;
  std::optional<std::string> ruleProvider;
  std::optional<std::string> subRule;
  bool noResolve = false;
  bool src = false;

  TV_RECORD(RawRule, TV_FIELD(id), TV_FIELD(ruleAction), TV_FIELD(content), TV_FIELD(ruleTarget),
            TV_FIELD(ruleProvider), TV_FIELD(subRule), TV_FIELD(noResolve), TV_FIELD(src))
};

struct RawProfileRuleLink {
  std::string id;  // the link key: profile id, rule id and scene name, the absent ones left out, joined by "_"
  std::optional<std::int64_t> profileId;
  std::int64_t ruleId = 0;
  std::optional<models::RuleScene> scene;
  std::optional<std::string> order;

  TV_RECORD(RawProfileRuleLink, TV_FIELD(id), TV_FIELD(profileId), TV_FIELD(ruleId), TV_FIELD(scene),
            TV_FIELD(order))
};

struct RawProxyGroup {
  std::int64_t id = 0;
  std::optional<std::int64_t> profileId;
  std::string name;
  std::string type;  // the stored group type text
  std::optional<List<std::string>> proxies;
  std::optional<List<std::string>> use;
  std::optional<std::string> url;
  std::optional<std::int64_t> interval;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> maxFailedTimes;
  std::optional<bool> lazy;
  std::optional<bool> disableUDP;
  std::optional<std::string> filter;
  std::optional<std::string> excludeFilter;
  std::optional<std::string> excludeType;
  std::optional<std::string> expectedStatus;
  std::optional<bool> includeAll;
  std::optional<bool> includeAllProxies;
  std::optional<bool> includeAllProviders;
  std::optional<bool> hidden;
  std::optional<std::string> icon;
  std::optional<std::string> order;

  TV_RECORD(RawProxyGroup, TV_FIELD(id), TV_FIELD(profileId), TV_FIELD(name), TV_FIELD(type), TV_FIELD(proxies),
            TV_FIELD(use), TV_FIELD(url), TV_FIELD(interval), TV_FIELD(timeout), TV_FIELD(maxFailedTimes),
            TV_FIELD(lazy), TV_FIELD(disableUDP), TV_FIELD(filter), TV_FIELD(excludeFilter), TV_FIELD(excludeType),
            TV_FIELD(expectedStatus), TV_FIELD(includeAll), TV_FIELD(includeAllProxies),
            TV_FIELD(includeAllProviders), TV_FIELD(hidden), TV_FIELD(icon), TV_FIELD(order))
};

struct IconRecord {
  std::string url;
  std::int64_t lastAccessed = 0;  // milliseconds since the epoch

  TV_RECORD(IconRecord, TV_FIELD(url), TV_FIELD(lastAccessed))
};

// ---------------------------------------------------------------------------------------------------------------
// Companions: one Value per column, present (holding a value, which for a nullable column may be none) or absent.
// Only present columns are written. The text form shows "Value(...)" or "Value.absent()" per member.

template <class T>
using Value = std::optional<T>;

// A present value, spelled out: for a nullable column present(std::optional<T>()) is a present NULL, which plain
// assignment of an empty optional would not make clear.
template <class T>
Value<T> present(T v) {
  return Value<T>(std::in_place, std::move(v));
}

template <class C>
std::string companionText(const C& c);

#define TV_COMPANION(Type, ...)                                                                          \
  static constexpr std::string_view recordName() { return #Type; }                                      \
  static constexpr auto fields() {                                                                       \
    using Self = Type;                                                                                   \
    return std::make_tuple(__VA_ARGS__);                                                                 \
  }                                                                                                      \
  friend bool operator==(const Type& a, const Type& b) { return ::tarvolen::models::recordEqual(a, b); } \
  std::string toString() const { return ::tarvolen::database::companionText(*this); }

struct ProfilesCompanion {
  Value<std::int64_t> id;
  Value<std::string> label;
  Value<std::optional<std::string>> currentGroupName;
  Value<std::string> url;
  Value<std::optional<DateTime>> lastUpdateDate;
  Value<models::OverwriteType> overwriteType;
  Value<std::optional<std::int64_t>> scriptId;
  Value<std::int64_t> autoUpdateDurationMillis;
  Value<std::optional<models::SubscriptionInfo>> subscriptionInfo;
  Value<bool> autoUpdate;
  Value<Map<std::string, std::string>> selectedMap;
  Value<Set<std::string>> unfoldSet;
  Value<std::optional<std::int64_t>> order;

  // A new row: the required columns given, everything else absent.
  static ProfilesCompanion insert(std::string label, std::string url, models::OverwriteType overwriteType,
                                  std::int64_t autoUpdateDurationMillis, bool autoUpdate,
                                  Map<std::string, std::string> selectedMap, Set<std::string> unfoldSet);

  TV_COMPANION(ProfilesCompanion, TV_FIELD(id), TV_FIELD(label), TV_FIELD(currentGroupName), TV_FIELD(url),
               TV_FIELD(lastUpdateDate), TV_FIELD(overwriteType), TV_FIELD(scriptId),
               TV_FIELD(autoUpdateDurationMillis), TV_FIELD(subscriptionInfo), TV_FIELD(autoUpdate),
               TV_FIELD(selectedMap), TV_FIELD(unfoldSet), TV_FIELD(order))
};

struct ScriptsCompanion {
  Value<std::int64_t> id;
  Value<std::string> label;
  Value<DateTime> lastUpdateTime;

  static ScriptsCompanion insert(std::string label, DateTime lastUpdateTime);

  TV_COMPANION(ScriptsCompanion, TV_FIELD(id), TV_FIELD(label), TV_FIELD(lastUpdateTime))
};

struct RulesCompanion {
  Value<std::int64_t> id;
  Value<models::RuleAction> ruleAction;
  Value<std::optional<std::string>> content;
  Value<std::optional<std::string>> ruleTarget;
  Value<std::optional<std::string>> ruleProvider;
  Value<std::optional<std::string>> subRule;
  Value<bool> noResolve;
  Value<bool> src;

  static RulesCompanion insert(models::RuleAction ruleAction);

  TV_COMPANION(RulesCompanion, TV_FIELD(id), TV_FIELD(ruleAction), TV_FIELD(content), TV_FIELD(ruleTarget),
               TV_FIELD(ruleProvider), TV_FIELD(subRule), TV_FIELD(noResolve), TV_FIELD(src))
};

struct ProfileRuleLinksCompanion {
  Value<std::string> id;
  Value<std::optional<std::int64_t>> profileId;
  Value<std::int64_t> ruleId;
  Value<std::optional<models::RuleScene>> scene;
  Value<std::optional<std::string>> order;
  Value<std::int64_t> rowid;  // SQLite's hidden row id; always left absent by the application

  static ProfileRuleLinksCompanion insert(std::string id, std::int64_t ruleId);

  TV_COMPANION(ProfileRuleLinksCompanion, TV_FIELD(id), TV_FIELD(profileId), TV_FIELD(ruleId), TV_FIELD(scene),
               TV_FIELD(order), TV_FIELD(rowid))
};

struct ProxyGroupsCompanion {
  Value<std::int64_t> id;
  Value<std::optional<std::int64_t>> profileId;
  Value<std::string> name;
  Value<std::string> type;
  Value<std::optional<List<std::string>>> proxies;
  Value<std::optional<List<std::string>>> use;
  Value<std::optional<std::string>> url;
  Value<std::optional<std::int64_t>> interval;
  Value<std::optional<std::int64_t>> timeout;
  Value<std::optional<std::int64_t>> maxFailedTimes;
  Value<std::optional<bool>> lazy;
  Value<std::optional<bool>> disableUDP;
  Value<std::optional<std::string>> filter;
  Value<std::optional<std::string>> excludeFilter;
  Value<std::optional<std::string>> excludeType;
  Value<std::optional<std::string>> expectedStatus;
  Value<std::optional<bool>> includeAll;
  Value<std::optional<bool>> includeAllProxies;
  Value<std::optional<bool>> includeAllProviders;
  Value<std::optional<bool>> hidden;
  Value<std::optional<std::string>> icon;
  Value<std::optional<std::string>> order;

  static ProxyGroupsCompanion insert(std::string name, std::string type);

  TV_COMPANION(ProxyGroupsCompanion, TV_FIELD(id), TV_FIELD(profileId), TV_FIELD(name), TV_FIELD(type),
               TV_FIELD(proxies), TV_FIELD(use), TV_FIELD(url), TV_FIELD(interval), TV_FIELD(timeout),
               TV_FIELD(maxFailedTimes), TV_FIELD(lazy), TV_FIELD(disableUDP), TV_FIELD(filter),
               TV_FIELD(excludeFilter), TV_FIELD(excludeType), TV_FIELD(expectedStatus), TV_FIELD(includeAll),
               TV_FIELD(includeAllProxies), TV_FIELD(includeAllProviders), TV_FIELD(hidden), TV_FIELD(icon),
               TV_FIELD(order))
};

struct IconRecordsCompanion {
  Value<std::string> url;
  Value<std::int64_t> lastAccessed;
  Value<std::int64_t> rowid;

  static IconRecordsCompanion insert(std::string url, std::int64_t lastAccessed);

  TV_COMPANION(IconRecordsCompanion, TV_FIELD(url), TV_FIELD(lastAccessed), TV_FIELD(rowid))
};

// ---------------------------------------------------------------------------------------------------------------
// Table descriptors.

// The untyped part of a table: its columns, its CREATE statement and the checks of a write.
class TableDescriptor {
 public:
  explicit TableDescriptor(const TableDef& def, std::string alias = {}) : def_(&def), alias_(std::move(alias)) {}

  const TableDef& def() const { return *def_; }
  std::string_view actualName() const { return def_->name; }
  // The alias when one is set, else the actual name.
  std::string_view aliasedName() const { return alias_.empty() ? def_->name : std::string_view(alias_); }
  std::span<const ColumnDef> columns() const { return def_->columns; }
  std::string_view primaryKey() const { return def_->primaryKey; }

  // "CREATE TABLE IF NOT EXISTS \"name\" (<columns>, PRIMARY KEY (\"key\"));"
  std::string createStatement() const;
  // The table's columns for a joined select, each named with the prefix: "\"rules\".\"id\" AS \"rules.id\", ...".
  std::string selectColumns(std::string_view prefix) const;
  // The failures of a write, each naming the member; empty when acceptable.
  std::vector<std::string> validateWrite(const ColumnValues& values, bool isInsert) const;
  // Where each column stands among a result's fields (looked up as "<prefix>.<column>" with a prefix), -1 where
  // it is missing. Found once per statement, so that rows are then read by index.
  std::vector<int> columnPositions(const QSqlRecord& fields, std::string_view prefix = {}) const;
  std::vector<int> columnPositions(const std::vector<std::string>& fields, std::string_view prefix = {}) const;

  friend bool operator==(const TableDescriptor& a, const TableDescriptor& b) {
    return a.def_ == b.def_ && a.aliasedName() == b.aliasedName();
  }
  std::size_t hash() const;

 private:
  const TableDef* def_;
  std::string alias_;
};

template <class R, class C>
class Table : public TableDescriptor {
 public:
  using Row = R;
  using Companion = C;
  using TableDescriptor::TableDescriptor;
  using TableDescriptor::validateWrite;

  Table aliased(std::string alias) const { return Table(def(), std::move(alias)); }
  // The row record from a result row; with a prefix, each column is looked up as "<prefix>.<column>".
  DbResult<R> mapRow(const QSqlRecord& row, std::string_view prefix = {}) const;
  // The same from values by index: `valueAt(i)` gives the QVariant or the StoredValue of field i, `positions`
  // come from columnPositions().
  template <class Get>
  DbResult<R> mapRowAt(const Get& valueAt, std::span<const int> positions) const;
  std::vector<std::string> validateWrite(const C& c, bool isInsert) const;
  std::vector<std::string> validateWrite(const R& r, bool isInsert) const;
};

using ProfilesTable = Table<RawProfile, ProfilesCompanion>;
using ScriptsTable = Table<RawScript, ScriptsCompanion>;
using RulesTable = Table<RawRule, RulesCompanion>;
using ProfileRuleLinksTable = Table<RawProfileRuleLink, ProfileRuleLinksCompanion>;
using ProxyGroupsTable = Table<RawProxyGroup, ProxyGroupsCompanion>;
using IconRecordsTable = Table<IconRecord, IconRecordsCompanion>;

// The six tables of the schema.
namespace tables {
const ProfilesTable& profiles();
const ScriptsTable& scripts();
const RulesTable& rules();
const ProfileRuleLinksTable& profileRuleMapping();
const ProxyGroupsTable& proxyGroups();
const IconRecordsTable& iconRecords();
}  // namespace tables

// The table names as SQL knows them.
inline constexpr std::string_view kProfilesTable = "profiles";
inline constexpr std::string_view kScriptsTable = "scripts";
inline constexpr std::string_view kRulesTable = "rules";
inline constexpr std::string_view kProfileRuleMappingTable = "profile_rule_mapping";
inline constexpr std::string_view kProxyGroupsTable = "proxy_groups";
inline constexpr std::string_view kIconRecordsTable = "icon_records";

// The index statements, exactly as a new database runs them.
inline constexpr std::string_view kCreateIdxRuleTarget = "CREATE INDEX idx_rule_target ON rules (rule_target)";
inline constexpr std::string_view kCreateIdxProfileSceneOrder =
    "CREATE INDEX idx_profile_scene_order ON profile_rule_mapping (profile_id, scene, \"order\")";
inline constexpr std::string_view kCreateIdxProfileNameOrder =
    "CREATE INDEX idx_profile_name_order ON proxy_groups (profile_id, name, \"order\")";
inline constexpr std::string_view kCreateLastAccessedUrl =
    "CREATE INDEX last_accessed_url ON icon_records (last_accessed, url)";

struct SchemaEntity {
  enum class Kind { table, index };
  Kind kind;
  std::string_view name;
  std::string statement;
};
// The ten entities in the order a new database creates them: the six tables, then the four indexes.
const std::vector<SchemaEntity>& schemaEntities();

// The version stored in the file's user version.
inline constexpr int kSchemaVersion = 2;

// ---------------------------------------------------------------------------------------------------------------
// Column values of companions and row records, and the typed row mapping.

namespace detail {

template <class T>
using IsOpt = models::detail::IsOptional<T>;

// Calls f(index, field) for every field of a record or companion.
template <class R, class F>
void forEachField(F&& f) {
  // Made once: every row read and every write walks the fields.
  static constexpr auto kFields = R::fields();
  std::apply([&](const auto&... field) {
    std::size_t i = 0;
    (f(i++, field), ...);
  }, kFields);
}

template <class C>
const ColumnDef* columnAt(const TableDef& def, std::size_t i) {
  return i < def.columns.size() ? &def.columns[i] : nullptr;
}

}  // namespace detail

// Every present member, converted (a present none is NULL); `rowid` under that name.
template <class C>
ColumnValues companionValues(const TableDef& def, const C& c) {
  ColumnValues out;
  detail::forEachField<C>([&](std::size_t i, const auto& field) {
    const auto& v = c.*(field.member);
    if (!v) return;
    const ColumnDef* col = detail::columnAt<C>(def, i);
    out.emplace_back(col ? col->name : std::string_view("rowid"), convert::toSql(*v));
  });
  return out;
}

// Every member that is not none: writing a row record never sets a column to NULL.
template <class R>
ColumnValues rowValues(const TableDef& def, const R& r) {
  ColumnValues out;
  detail::forEachField<R>([&](std::size_t i, const auto& field) {
    const auto& v = r.*(field.member);
    using T = std::remove_cvref_t<decltype(v)>;
    if constexpr (detail::IsOpt<T>::value) {
      if (!v) return;
    }
    out.emplace_back(def.columns[i].name, convert::toSql(v));
  });
  return out;
}

namespace detail {
template <class T>
boost::json::value memberJson(const T& v) {
  if constexpr (IsOpt<T>::value) {
    return v ? memberJson(*v) : boost::json::value(nullptr);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    // Whole milliseconds, rounded down.
    const std::int64_t us = v.microsecondsSinceEpoch;
    return us >= 0 ? us / 1000 : -((-us + 999) / 1000);
  } else if constexpr (models::Enumeration<T>) {
    return boost::json::value(models::valueName(v));
  } else {
    return models::ValueOps<T>::toJson(v, {});
  }
}
}  // namespace detail

// The JSON form of a row record: one entry per member under its member name, in member order; date-times as
// milliseconds since the epoch, enumerations by member name, none as null.
template <class R>
boost::json::object rowToJson(const R& r) {
  boost::json::object out;
  detail::forEachField<R>([&](std::size_t, const auto& field) { out[field.name] = detail::memberJson(r.*(field.member)); });
  return out;
}

template <class C>
std::string companionText(const C& c) {
  std::string out(C::recordName());
  out += '(';
  detail::forEachField<C>([&](std::size_t i, const auto& field) {
    if (i) out += ", ";
    out += field.name;
    out += ": ";
    const auto& v = c.*(field.member);
    if (!v) {
      out += "Value.absent()";
      return;
    }
    out += "Value(";
    out += models::toString(*v);
    out += ')';
  });
  out += ')';
  return out;
}

template <class R, class C>
template <class Get>
DbResult<R> Table<R, C>::mapRowAt(const Get& valueAt, std::span<const int> positions) const {
  R r{};
  std::optional<DbError> failure;
  detail::forEachField<R>([&](std::size_t i, const auto& field) {
    if (failure) return;
    const ColumnDef& col = columns()[i];
    const int at = positions[i];
    using V = std::remove_cvref_t<decltype(valueAt(0))>;
    using Cell = std::conditional_t<std::is_same_v<V, StoredValue>, StoredValue, QVariant>;
    const Cell raw = at >= 0 ? Cell(valueAt(at)) : Cell();
    using T = std::remove_cvref_t<decltype(r.*(field.member))>;
    auto where = [&] { return std::string(actualName()) + "." + std::string(col.name); };
    if (at < 0 || raw.isNull()) {
      if constexpr (detail::IsOpt<T>::value) {
        if (col.nullable) return;
      }
      failure = DbError{"read " + where() + ": " + (at < 0 ? "column is missing" : "NULL in a NOT NULL column")};
      return;
    }
    // The readers name the column alone ("read content: ..."); the table goes in front only on an error, so that
    // a row costs no name texts.
    auto inTable = [&](DbError e) {
      e.message.insert(std::string_view("read ").size(), std::string(actualName()) + ".");
      return e;
    };
    if constexpr (detail::IsOpt<T>::value) {
      auto v = convert::readValue<typename T::value_type>(raw, col.name);
      if (!v) failure = inTable(std::move(v.error()));
      else r.*(field.member) = std::move(*v);
    } else {
      auto v = convert::readValue<T>(raw, col.name);
      if (!v) failure = inTable(std::move(v.error()));
      else r.*(field.member) = std::move(*v);
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return r;
}

template <class R, class C>
DbResult<R> Table<R, C>::mapRow(const QSqlRecord& row, std::string_view prefix) const {
  const std::vector<int> positions = columnPositions(row, prefix);
  return mapRowAt([&](int i) { return row.value(i); }, positions);
}

template <class R, class C>
std::vector<std::string> Table<R, C>::validateWrite(const C& c, bool isInsert) const {
  return validateWrite(companionValues(def(), c), isInsert);
}

template <class R, class C>
std::vector<std::string> Table<R, C>::validateWrite(const R& r, bool isInsert) const {
  return validateWrite(rowValues(def(), r), isInsert);
}

}  // namespace tarvolen::database
