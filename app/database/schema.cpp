/*
 * Turns the column arrays below into the application's SQLite schema and converts values on their
 * way in and out of it. The same column descriptions drive the CREATE statements, the select
 * lists, the checks before a write and the lookup of result fields, so one edit there reaches all
 * four. On a write, a companion's members pass through toSql and the resulting values are checked
 * by validateWrite; on a read, columnPositions finds the fields once and the convert readers turn
 * each cell into a typed value or an error naming the column. Table descriptors are shared
 * statics, built on first use.
 */
#include "app/database/schema.h"

#include <algorithm>
#include <array>
#include <functional>

#include <boost/json.hpp>

namespace tarvolen::database {
namespace json = boost::json;

// Pieces are appended in the order SQL expects: name, type, nullability, default, constraint.
// Default and constraint go in verbatim, so a text default would have to bring its own quotes. The
// link table's profile_id becomes "profile_id" INTEGER NULL REFERENCES profiles (id) ON DELETE
// CASCADE. The `required` and `converted` flags leave no trace in the SQL.
std::string ColumnDef::definition() const {
  std::string out = "\"";
  out += name;
  out += "\" ";
  out += type == SqlType::integer ? "INTEGER" : "TEXT";
  out += nullable ? " NULL" : " NOT NULL";
  if (!defaultValue.empty()) {
    out += " DEFAULT ";
    out += defaultValue;
  }
  if (!constraint.empty()) {
    out += ' ';
    out += constraint;
  }
  return out;
}

// Exact, case-sensitive match on the SQL name, not the member name. The pointer refers into the
// array behind `columns`, so it lives as long as that array; null when no column matches.
const ColumnDef* TableDef::column(std::string_view sqlName) const {
  for (const auto& c : columns)
    if (c.name == sqlName) return &c;
  return nullptr;
}

// Text and blob bytes are copied here, so the variant outlives the row the bytes were borrowed
// from.
QVariant StoredValue::toVariant() const {
  switch (kind) {
    case Kind::null: return QVariant();
    case Kind::integer: return QVariant(static_cast<qlonglong>(integer));
    case Kind::real: return QVariant(real);
    case Kind::text: return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
    case Kind::blob: return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }
  // Reached only if `kind` holds a value outside the enumeration; it then reads as NULL.
  return QVariant();
}

// ---------------------------------------------------------------------------------------------------------------
// Converters.

namespace convert {
namespace {

// The explicit length keeps embedded NUL characters and lets the view be unterminated. Bytes that
// are not valid UTF-8 become replacement characters, so such text does not come back unchanged.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The message must begin with "read " because Table::mapRowAt inserts the table name right after
// those five characters: "read selected_map: not a JSON array" becomes "read
// profiles.selected_map: not a JSON array".
DbError readError(std::string_view where, std::string_view what) {
  return DbError{"read " + std::string(where) + ": " + std::string(what)};
}

// The error_code overload reports malformed text as a value, where the other overload would throw.
// The offending text is carried whole in the error.
DbResult<json::value> parseJson(const QVariant& raw, std::string_view where) {
  const std::string text = raw.toString().toStdString();
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::unexpected(readError(where, "not JSON: " + text));
  return v;
}

// All or nothing: one element that is not a string fails the whole column, so no partial list
// reaches a row. Order and duplicates are handed on as stored; what becomes of them is up to the
// container the caller builds.
DbResult<std::vector<std::string>> stringArray(const QVariant& raw, std::string_view where) {
  auto v = parseJson(raw, where);
  if (!v) return std::unexpected(v.error());
  if (!v->is_array()) return std::unexpected(readError(where, "not a JSON array"));
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::unexpected(readError(where, "an element is not a string"));
    out.emplace_back(e.get_string());
  }
  return out;
}

QVariant jsonText(const json::value& v) { return qtext(json::serialize(v)); }

}  // namespace

// The cast picks QVariant's 64-bit constructor; where std::int64_t is `long`, passing it directly
// would be ambiguous.
QVariant toSql(std::int64_t v) { return QVariant(static_cast<qlonglong>(v)); }
// Exactly 0 or 1, the two values the CHECK constraints on the flag columns accept.
QVariant toSql(bool v) { return QVariant(static_cast<qlonglong>(v ? 1 : 0)); }
QVariant toSql(const std::string& v) { return qtext(v); }
// Division truncates toward zero: 1,999,999 microseconds store 1, and -1,500,000 store -1, not -2.
// The JSON form in memberJson rounds down instead, so the two differ for times before the epoch.
QVariant toSql(const DateTime& v) {
  // Whole seconds; the fraction is dropped.
  return QVariant(static_cast<qlonglong>(v.microsecondsSinceEpoch / 1'000'000));
}
QVariant toSql(const Map<std::string, std::string>& v) {
  json::object o;
  for (const auto& [k, val] : v) o[k] = val;
  return jsonText(o);
}
// Sets and lists share one stored form, a JSON array of strings; only the reader chosen for the
// column tells them apart.
QVariant toSql(const Set<std::string>& v) {
  json::array a;
  for (const auto& e : v) a.emplace_back(e);
  return jsonText(a);
}
QVariant toSql(const List<std::string>& v) {
  json::array a;
  for (const auto& e : v) a.emplace_back(e);
  return jsonText(a);
}
QVariant toSql(const models::SubscriptionInfo& v) { return jsonText(models::subscriptionInfoToJson(v)); }

// `ok` is what separates a stored 0 from a value that does not convert. Text holding a number,
// such as "12", is accepted as 12.
DbResult<std::int64_t> readInt(const QVariant& raw, std::string_view where) {
  bool ok = false;
  qlonglong v = raw.toLongLong(&ok);
  if (!ok) return std::unexpected(readError(where, "not an integer: " + raw.toString().toStdString()));
  return static_cast<std::int64_t>(v);
}

DbResult<bool> readFlag(const QVariant& raw, std::string_view where) {
  auto v = readInt(raw, where);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// Cannot fail; it returns a DbResult so that Reader can treat it like the other readers. A number
// arrives as its decimal text.
DbResult<std::string> readText(const QVariant& raw, std::string_view) { return raw.toString().toStdString(); }

// Seconds become milliseconds, so 1700000000 is read as 1700000000000. Since toSql stored whole
// seconds, a time with a fraction does not survive a round trip.
DbResult<DateTime> readDateTime(const QVariant& raw, std::string_view where) {
  auto seconds = readInt(raw, where);
  if (!seconds) return std::unexpected(seconds.error());
  return DateTime::fromMilliseconds(*seconds * 1000, false);
}

// The first value that is not a string ends the read with an error; nested objects, numbers and
// null are not turned into text.
DbResult<Map<std::string, std::string>> readStringMap(const QVariant& raw, std::string_view where) {
  auto v = parseJson(raw, where);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(readError(where, "not a JSON object"));
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_string()) return std::unexpected(readError(where, "a value is not a string"));
    entries.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
  }
  return Map<std::string, std::string>(std::move(entries));
}

DbResult<Set<std::string>> readStringSet(const QVariant& raw, std::string_view where) {
  auto a = stringArray(raw, where);
  if (!a) return std::unexpected(a.error());
  return Set<std::string>(std::move(*a));
}

DbResult<List<std::string>> readStringList(const QVariant& raw, std::string_view where) {
  auto a = stringArray(raw, where);
  if (!a) return std::unexpected(a.error());
  return List<std::string>(std::move(*a));
}

// The object check comes before the model's own parser, whose error is wrapped so that it also
// names the column.
DbResult<models::SubscriptionInfo> readSubscriptionInfo(const QVariant& raw, std::string_view where) {
  auto v = parseJson(raw, where);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(readError(where, "not a JSON object"));
  auto info = models::subscriptionInfoFromJson(*v);
  if (!info) return std::unexpected(readError(where, info.error().text()));
  return *info;
}

// Only a stored integer takes the short way. Every other kind goes through the QVariant reader, so
// both overloads accept and reject the same values.
DbResult<std::int64_t> readInt(const StoredValue& raw, std::string_view where) {
  if (raw.kind == StoredValue::Kind::integer) return raw.integer;
  return readInt(raw.toVariant(), where);
}

// The bytes are borrowed from the result row, so they are copied before the row moves on.
DbResult<std::string> readText(const StoredValue& raw, std::string_view where) {
  if (raw.kind == StoredValue::Kind::text) return std::string(raw.bytes);
  return readText(raw.toVariant(), where);
}

// The index returned is cast straight to the enumerator by Reader, so `names` must follow the
// numeric order of the enumeration, starting at 0. The comparison is exact, case included.
DbResult<std::size_t> readEnumIndex(const StoredValue& raw, std::span<const std::string_view> names,
                                    std::string_view where) {
  if (raw.kind != StoredValue::Kind::text) return readEnumIndex(raw.toVariant(), names, where);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == raw.bytes) return i;
  return std::unexpected(readError(where, models::detail::unsupportedValueMessage(std::string(raw.bytes), names)));
}

DbResult<std::size_t> readEnumIndex(const QVariant& raw, std::span<const std::string_view> names,
                                    std::string_view where) {
  const std::string text = raw.toString().toStdString();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return i;
  return std::unexpected(readError(where, models::detail::unsupportedValueMessage(text, names)));
}

}  // namespace convert

// ---------------------------------------------------------------------------------------------------------------
// The tables.

namespace {

using T = SqlType;

// Entries must stand in the same order as the members of RawProfile and ProfilesCompanion:
// rowValues, companionValues and mapRowAt pair the two by index, not by name. A swapped pair would
// write one member into another's column. The same holds for every column array below.
constexpr std::array<ColumnDef, 13> kProfileColumns{{
    {"id", "id", T::integer, false, false, {}, {}, false},
    {"label", "label", T::text, false, true, {}, {}, false},
    {"current_group_name", "currentGroupName", T::text, true, false, {}, {}, false},
    {"url", "url", T::text, false, true, {}, {}, false},
    {"last_update_date", "lastUpdateDate", T::integer, true, false, {}, {}, false},
    {"overwrite_type", "overwriteType", T::text, false, true, {}, {}, true},
    {"script_id", "scriptId", T::integer, true, false, {}, {}, false},
    {"auto_update_duration_millis", "autoUpdateDurationMillis", T::integer, false, true, {}, {}, false},
    {"subscription_info", "subscriptionInfo", T::text, true, false, {}, {}, true},
    {"auto_update", "autoUpdate", T::integer, false, true, {}, "CHECK (\"auto_update\" IN (0, 1))", false},
    {"selected_map", "selectedMap", T::text, false, true, {}, {}, true},
    {"unfold_set", "unfoldSet", T::text, false, true, {}, {}, true},
    {"order", "order", T::integer, true, false, {}, {}, false},
}};
// The required columns that have no converter. The converted ones, overwrite_type, selected_map
// and unfold_set, are not checked by validateWrite and rely on the NOT NULL constraint in SQLite.
constexpr std::array<std::string_view, 4> kProfileChecks{"label", "url", "auto_update_duration_millis",
                                                         "auto_update"};

constexpr std::array<ColumnDef, 3> kScriptColumns{{
    {"id", "id", T::integer, false, false, {}, {}, false},
    {"label", "label", T::text, false, true, {}, {}, false},
    {"last_update_time", "lastUpdateTime", T::integer, false, true, {}, {}, false},
}};
constexpr std::array<std::string_view, 2> kScriptChecks{"label", "last_update_time"};

// Only rule_action is required, and it is converted, which is why this table has no list of insert
// checks. no_resolve and src may be left out because their default is 0.
constexpr std::array<ColumnDef, 8> kRuleColumns{{
    {"id", "id", T::integer, false, false, {}, {}, false},
    {"rule_action", "ruleAction", T::text, false, true, {}, {}, true},
    {"content", "content", T::text, true, false, {}, {}, false},
    {"rule_target", "ruleTarget", T::text, true, false, {}, {}, false},
    {"rule_provider", "ruleProvider", T::text, true, false, {}, {}, false},
    {"sub_rule", "subRule", T::text, true, false, {}, {}, false},
    {"no_resolve", "noResolve", T::integer, false, false, "0", "CHECK (\"no_resolve\" IN (0, 1))", false},
    {"src", "src", T::integer, false, false, "0", "CHECK (\"src\" IN (0, 1))", false},
}};

// SQLite acts on REFERENCES and its cascade only while foreign key enforcement is switched on for
// the connection. `order` is a text key, so links sort by comparing strings, not numbers.
constexpr std::array<ColumnDef, 5> kLinkColumns{{
    {"id", "id", T::text, false, true, {}, {}, false},
    {"profile_id", "profileId", T::integer, true, false, {}, "REFERENCES profiles (id) ON DELETE CASCADE", false},
    {"rule_id", "ruleId", T::integer, false, true, {}, "REFERENCES rules (id) ON DELETE CASCADE", false},
    {"scene", "scene", T::text, true, false, {}, {}, true},
    {"order", "order", T::text, true, false, {}, {}, false},
}};
constexpr std::array<std::string_view, 2> kLinkChecks{"id", "rule_id"};

// Here `type` is plain text, not an enumeration, so any text is read back without an error. For
// proxies and use, NULL (no list) and an empty JSON array are different values. The SQL name
// disable_u_d_p does not match its member disableUDP by case rules alone, so both spellings have
// to be kept.
constexpr std::array<ColumnDef, 22> kProxyGroupColumns{{
    {"id", "id", T::integer, false, false, {}, {}, false},
    {"profile_id", "profileId", T::integer, true, false, {}, "REFERENCES profiles (id) ON DELETE CASCADE", false},
    {"name", "name", T::text, false, true, {}, {}, false},
    {"type", "type", T::text, false, true, {}, {}, false},
    {"proxies", "proxies", T::text, true, false, {}, {}, true},
    {"use", "use", T::text, true, false, {}, {}, true},
    {"url", "url", T::text, true, false, {}, {}, false},
    {"interval", "interval", T::integer, true, false, {}, {}, false},
    {"timeout", "timeout", T::integer, true, false, {}, {}, false},
    {"max_failed_times", "maxFailedTimes", T::integer, true, false, {}, {}, false},
    {"lazy", "lazy", T::integer, true, false, {}, "CHECK (\"lazy\" IN (0, 1))", false},
    {"disable_u_d_p", "disableUDP", T::integer, true, false, {}, "CHECK (\"disable_u_d_p\" IN (0, 1))", false},
    {"filter", "filter", T::text, true, false, {}, {}, false},
    {"exclude_filter", "excludeFilter", T::text, true, false, {}, {}, false},
    {"exclude_type", "excludeType", T::text, true, false, {}, {}, false},
    {"expected_status", "expectedStatus", T::text, true, false, {}, {}, false},
    {"include_all", "includeAll", T::integer, true, false, {}, "CHECK (\"include_all\" IN (0, 1))", false},
    {"include_all_proxies", "includeAllProxies", T::integer, true, false, {},
     "CHECK (\"include_all_proxies\" IN (0, 1))", false},
    {"include_all_providers", "includeAllProviders", T::integer, true, false, {},
     "CHECK (\"include_all_providers\" IN (0, 1))", false},
    {"hidden", "hidden", T::integer, true, false, {}, "CHECK (\"hidden\" IN (0, 1))", false},
    {"icon", "icon", T::text, true, false, {}, {}, false},
    {"order", "order", T::text, true, false, {}, {}, false},
}};
constexpr std::array<std::string_view, 2> kProxyGroupChecks{"name", "type"};

constexpr std::array<ColumnDef, 2> kIconColumns{{
    {"url", "url", T::text, false, true, {}, {}, false},
    {"last_accessed", "lastAccessed", T::integer, false, true, {}, {}, false},
}};
constexpr std::array<std::string_view, 2> kIconChecks{"url", "last_accessed"};

// One TableDef per table: descriptors compare by the address of their definition, so a copy would
// count as a different table. The definitions hold views and spans into the constants above, which
// live for the whole program.
const TableDef kProfilesDef{kProfilesTable, kProfileColumns, "id", kProfileChecks, false};
const TableDef kScriptsDef{kScriptsTable, kScriptColumns, "id", kScriptChecks, false};
const TableDef kRulesDef{kRulesTable, kRuleColumns, "id", {}, false};
// The last flag marks a TEXT key. The companions of these two tables carry an extra `rowid` member
// after the last column, which companionValues writes under that name because its index lies past
// the column list.
const TableDef kLinksDef{kProfileRuleMappingTable, kLinkColumns, "id", kLinkChecks, true};
const TableDef kProxyGroupsDef{kProxyGroupsTable, kProxyGroupColumns, "id", kProxyGroupChecks, false};
const TableDef kIconRecordsDef{kIconRecordsTable, kIconColumns, "url", kIconChecks, true};

}  // namespace

namespace tables {
// The local static is built once, on the first call, even with several threads; callers share the
// reference and make an alias with aliased(), which returns a new descriptor.
const ProfilesTable& profiles() {
  static const ProfilesTable t(kProfilesDef);
  return t;
}
const ScriptsTable& scripts() {
  static const ScriptsTable t(kScriptsDef);
  return t;
}
const RulesTable& rules() {
  static const RulesTable t(kRulesDef);
  return t;
}
const ProfileRuleLinksTable& profileRuleMapping() {
  static const ProfileRuleLinksTable t(kLinksDef);
  return t;
}
const ProxyGroupsTable& proxyGroups() {
  static const ProxyGroupsTable t(kProxyGroupsDef);
  return t;
}
const IconRecordsTable& iconRecords() {
  static const IconRecordsTable t(kIconRecordsDef);
  return t;
}
}  // namespace tables

const std::vector<SchemaEntity>& schemaEntities() {
  using K = SchemaEntity::Kind;
  // Tables come before indexes because CREATE INDEX needs its table to exist. The table statements
  // say IF NOT EXISTS and can be repeated; the index statements do not, and fail on a database
  // that already has the index.
  static const std::vector<SchemaEntity> entities = [] {
    std::vector<SchemaEntity> e;
    for (const TableDescriptor* t : std::initializer_list<const TableDescriptor*>{
             &tables::profiles(), &tables::scripts(), &tables::rules(), &tables::profileRuleMapping(),
             &tables::proxyGroups(), &tables::iconRecords()})
      e.push_back({K::table, t->actualName(), t->createStatement()});
    e.push_back({K::index, "idx_rule_target", std::string(kCreateIdxRuleTarget)});
    e.push_back({K::index, "idx_profile_scene_order", std::string(kCreateIdxProfileSceneOrder)});
    e.push_back({K::index, "idx_profile_name_order", std::string(kCreateIdxProfileNameOrder)});
    e.push_back({K::index, "last_accessed_url", std::string(kCreateLastAccessedUrl)});
    return e;
  }();
  return entities;
}

// ---------------------------------------------------------------------------------------------------------------
// Descriptors.

std::string TableDescriptor::createStatement() const {
  // For scripts the result is CREATE TABLE IF NOT EXISTS "scripts" ("id" INTEGER NOT NULL, "label"
  // TEXT NOT NULL, "last_update_time" INTEGER NOT NULL, PRIMARY KEY ("id"));
  std::string out = "CREATE TABLE IF NOT EXISTS \"";
  out += def_->name;
  out += "\" (";
  bool first = true;
  for (const auto& c : def_->columns) {
    if (!first) out += ", ";
    first = false;
    out += c.definition();
  }
  // A single INTEGER column named as the key here becomes SQLite's row id, so an insert without
  // `id` is given one. A TEXT key gets no such value and must be supplied.
  out += ", PRIMARY KEY (\"";
  out += def_->primaryKey;
  out += "\"));";
  return out;
}

// The qualifier is the alias when there is one, so it has to match the FROM clause: alias "r" with
// prefix "rules" gives "r"."id" AS "rules.id". The prefix keeps equal names such as `id` or
// `order` apart in a join, and columnPositions must be given the same one.
std::string TableDescriptor::selectColumns(std::string_view prefix) const {
  std::string out;
  for (const auto& c : def_->columns) {
    if (!out.empty()) out += ", ";
    out += '"';
    out += aliasedName();
    out += "\".\"";
    out += c.name;
    out += "\" AS \"";
    out += prefix;
    out += '.';
    out += c.name;
    out += '"';
  }
  return out;
}

std::vector<std::string> TableDescriptor::validateWrite(const ColumnValues& values, bool isInsert) const {
  std::vector<std::string> failures;
  // A null pointer means the column is not written at all, which differs from a present value that
  // is NULL.
  auto find = [&](std::string_view name) -> const QVariant* {
    for (const auto& [n, v] : values)
      if (n == name) return &v;
    return nullptr;
  };
  // A column that is not listed passes here, so an update may set just a few. Only a present NULL
  // in a NOT NULL column is reported, and converted columns are skipped.
  for (const auto& c : def_->columns) {
    if (c.converted) continue;
    const QVariant* v = find(c.name);
    if (v && v->isNull() && !c.nullable) failures.push_back(std::string(c.field) + ": must not be null");
  }
  // Inserts must also name each listed column. A profile given only a url fails with "label: value
  // required", "autoUpdateDurationMillis: value required" and "autoUpdate: value required". A
  // present NULL was reported above and is not reported twice, since this step looks only for
  // presence.
  if (isInsert)
    for (std::string_view name : def_->requiredChecks)
      if (!find(name)) {
        const ColumnDef* c = def_->column(name);
        failures.push_back(std::string(c ? c->field : name) + ": value required");
      }
  return failures;
}

std::vector<int> TableDescriptor::columnPositions(const QSqlRecord& fields, std::string_view prefix) const {
  std::vector<int> out;
  out.reserve(def_->columns.size());
  for (const auto& c : def_->columns) {
    QString key = QString::fromUtf8(c.name.data(), static_cast<qsizetype>(c.name.size()));
    if (!prefix.empty()) key = QString::fromUtf8(prefix.data(), static_cast<qsizetype>(prefix.size())) + u'.' + key;
    // A missing field is kept as -1 so that the result stays aligned with the column list;
    // mapRowAt then reports that column as missing. QSqlRecord ignores case in names, while the
    // overload below compares exactly.
    out.push_back(fields.indexOf(key));
  }
  return out;
}

std::vector<int> TableDescriptor::columnPositions(const std::vector<std::string>& fields,
                                                  std::string_view prefix) const {
  std::vector<int> out;
  out.reserve(def_->columns.size());
  for (const auto& c : def_->columns) {
    std::string key = prefix.empty() ? std::string(c.name) : std::string(prefix) + "." + std::string(c.name);
    auto it = std::find(fields.begin(), fields.end(), key);
    out.push_back(it == fields.end() ? -1 : static_cast<int>(it - fields.begin()));
  }
  return out;
}

// Agrees with operator==: equal descriptors share the definition and the aliased name, so both
// parts match. Without an alias the two names are the same, and without the shift the XOR would
// cancel to 0 for every such table.
std::size_t TableDescriptor::hash() const {
  std::size_t h = std::hash<std::string_view>{}(aliasedName());
  return h ^ (std::hash<std::string_view>{}(actualName()) << 1);
}

// ---------------------------------------------------------------------------------------------------------------
// Insert forms.

ProfilesCompanion ProfilesCompanion::insert(std::string label, std::string url, models::OverwriteType overwriteType,
                                            std::int64_t autoUpdateDurationMillis, bool autoUpdate,
                                            Map<std::string, std::string> selectedMap, Set<std::string> unfoldSet) {
  // Members not set stay absent and are left out of the statement, so SQLite assigns the id and
  // the nullable columns become NULL.
  ProfilesCompanion c;
  c.label = std::move(label);
  c.url = std::move(url);
  c.overwriteType = overwriteType;
  c.autoUpdateDurationMillis = autoUpdateDurationMillis;
  c.autoUpdate = autoUpdate;
  c.selectedMap = std::move(selectedMap);
  c.unfoldSet = std::move(unfoldSet);
  return c;
}

ScriptsCompanion ScriptsCompanion::insert(std::string label, DateTime lastUpdateTime) {
  ScriptsCompanion c;
  c.label = std::move(label);
  c.lastUpdateTime = lastUpdateTime;
  return c;
}

RulesCompanion RulesCompanion::insert(models::RuleAction ruleAction) {
  // no_resolve and src stay absent, so the column default 0 applies to both.
  RulesCompanion c;
  c.ruleAction = ruleAction;
  return c;
}

ProfileRuleLinksCompanion ProfileRuleLinksCompanion::insert(std::string id, std::int64_t ruleId) {
  // With profileId absent the new row's profile_id is NULL, which places the link in the global
  // list unless the caller sets it. The id is taken as given and should be the key ruleLinkKey
  // builds, or one list could hold two links to the same rule.
  ProfileRuleLinksCompanion c;
  c.id = std::move(id);
  c.ruleId = ruleId;
  return c;
}

ProxyGroupsCompanion ProxyGroupsCompanion::insert(std::string name, std::string type) {
  ProxyGroupsCompanion c;
  c.name = std::move(name);
  c.type = std::move(type);
  return c;
}

IconRecordsCompanion IconRecordsCompanion::insert(std::string url, std::int64_t lastAccessed) {
  // lastAccessed is a plain integer in milliseconds, unlike the DateTime columns, which are stored
  // in seconds.
  IconRecordsCompanion c;
  c.url = std::move(url);
  c.lastAccessed = lastAccessed;
  return c;
}

}  // namespace tarvolen::database
