/*
 * Converts an old configuration object into the rows and the config map of the database.
 * migrateLegacyData first copies old keys to their new names, then walks scripts, rules and
 * profiles in that order, replacing text ids with numeric ones through one shared IdMap. The order
 * matters because profiles refer to scripts and rules by old id. Along the way it writes script
 * files and copies profile files under their new ids. A Failure thrown by a helper ends the run
 * and becomes the error text of the result.
 */
#include "app/state/preferences/legacy_migration.h"

#include <filesystem>
#include <fstream>
#include <map>

#include "app/models/snowflake.h"
#include "app/models/time_values.h"

namespace tarvolen::state {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace tarvolen::models;

namespace {

// Carries the error text from a helper to the catch at the end of migrateLegacyData. That catch
// takes this type alone, so a new helper should report bad input by throwing it.
struct Failure {
  std::string text;
};

// A key that is absent or not an array yields one shared empty array, so callers can loop without
// a check. Otherwise the reference points into `o` and is good only while that object stays
// unchanged.
const json::array& listOf(const json::object& o, std::string_view key) {
  static const json::array kEmpty;
  auto it = o.find(key);
  return it != o.end() && it->value().is_array() ? it->value().as_array() : kEmpty;
}

const json::value* find(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

std::string requireText(const json::value& v, std::string_view what) {
  if (!v.is_string()) throw Failure{std::string(what) + " is not text"};
  return std::string(v.as_string());
}

// Gives an old text id the same new number wherever it turns up. map creates a number on first
// sight and is used where an item is defined; lookup never creates one and is used for references,
// so an unknown reference can be dropped instead of pointing at nothing.
class IdMap {
 public:
  std::int64_t map(const std::string& old) {
    auto it = ids_.find(old);
    if (it != ids_.end()) return it->second;
    auto id = nextSnowflakeId();
    if (!id) throw Failure{"new id: " + id.error().text()};
    ids_.emplace(old, *id);
    return *id;
  }
  std::optional<std::int64_t> lookup(const std::string& old) const {
    auto it = ids_.find(old);
    return it == ids_.end() ? std::nullopt : std::optional(it->second);
  }

 private:
  std::map<std::string, std::int64_t> ids_;
};

// An absent or null "value" is parsed as an empty line, leaving the verdict to parseRuleLine; a
// value of another non-text type fails here.
Rule ruleFrom(const json::object& entry, std::int64_t id) {
  std::string line;
  if (auto* v = find(entry, "value"); v && !v->is_null()) line = requireText(*v, "rule value");
  auto rule = parseRuleLine(line, id);
  if (!rule) throw Failure{"rule \"" + line + "\": " + rule.error().text()};
  return *rule;
}

void writeFile(const fs::path& path, std::string_view content) {
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, opening the file fails and
  // the stream check below reports it.
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw Failure{"write " + path.string()};
}

}  // namespace

// Accepts a name that stays a single path component: "a.b" passes, while "..", "a/b" and an empty
// name do not. The explicit length 3 keeps the NUL in the set of refused characters; without it
// the literal would end after the backslash.
bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                std::string_view::npos;
}

std::expected<database::MigrationData, std::string> migrateLegacyData(json::object m, std::string homeDir) {
  try {
    const fs::path home(homeDir);
    if (auto* ac = m.if_contains("accessControl"); ac && ac->is_object()) {
      // `enable` has to be set before the object is copied into vpnProps, and that copy has to
      // precede the one to accessControlProps. With isAccessControl true,
      // vpnProps.accessControlProps thus ends up with enable true.
      ac->as_object()["enable"] = m.contains("isAccessControl") ? m.at("isAccessControl") : json::value();
      if (auto* vpn = m.if_contains("vpnProps"); vpn && vpn->is_object())
        vpn->as_object()["accessControl"] = m.at("accessControl");
    }
    if (auto* vpn = m.if_contains("vpnProps"); vpn && vpn->is_object()) {
      auto& o = vpn->as_object();
      o["accessControlProps"] = o.contains("accessControl") ? o.at("accessControl") : json::value();
    }
    m["davProps"] = m.contains("dav") ? m.at("dav") : json::value();
    json::object appSetting;
    if (auto* a = m.if_contains("appSetting"); a && a->is_object()) appSetting = a->as_object();
    // A new key whose old one is absent is still written, as null. The old keys stay in the map
    // beside the new ones.
    appSetting["restoreStrategy"] = appSetting.contains("recoveryStrategy") ? appSetting.at("recoveryStrategy") : json::value();
    m["appSettingProps"] = std::move(appSetting);
    m["proxiesStyleProps"] = m.contains("proxiesStyle") ? m.at("proxiesStyle") : json::value();

    IdMap ids;
    std::vector<Script> scriptsOut;
    std::vector<Rule> rulesOut;
    std::vector<ProfileRuleLink> linksOut;
    std::vector<Profile> profilesOut;
    const DateTime now = DateTime::now();

    const json::array* scripts = &listOf(m, "scripts");
    // The scripts nested in scriptProps are used only when the top-level list is absent or empty;
    // the two are never merged.
    if (scripts->empty()) {
      if (auto* sp = m.if_contains("scriptProps"); sp && sp->is_object()) scripts = &listOf(sp->as_object(), "scripts");
    }
    for (const auto& v : *scripts) {
      if (!v.is_object()) continue;
      const auto& e = v.as_object();
      auto *id = find(e, "id"), *content = find(e, "content"), *label = find(e, "label");
      // An entry lacking one of the three fields is skipped, but a field that is present and not
      // text fails the whole migration.
      if (!id || !content || !label) continue;
      const std::int64_t newId = ids.map(requireText(*id, "script id"));
      writeFile(home / "scripts" / (std::to_string(newId) + ".js"), requireText(*content, "script content"));
      scriptsOut.push_back(Script{newId, requireText(*label, "script label"), now});
    }

    if (auto* rules = m.if_contains("rules"); rules && rules->is_array()) {
      for (auto& v : rules->as_array()) {
        if (!v.is_object()) throw Failure{"rule entry is not an object"};
        auto& e = v.as_object();
        const json::value* id = find(e, "id");
        // Unlike a script, a rule without an id is not skipped: the null put in its place makes
        // requireText throw "rule id is not text".
        const std::int64_t newId = ids.map(requireText(id ? *id : json::value(), "rule id"));
        e["id"] = newId;
        rulesOut.push_back(ruleFrom(e, newId));
        // Rules from the top-level list belong to no profile, so their link has neither a profile
        // id nor a scene.
        linksOut.push_back(ProfileRuleLink{std::nullopt, newId, std::nullopt, std::nullopt});
      }
    }

    if (auto* profiles = m.if_contains("profiles"); profiles && profiles->is_array()) {
      for (auto& v : profiles->as_array()) {
        if (!v.is_object()) continue;
        auto& e = v.as_object();
        const json::value* idv = find(e, "id");
        if (!idv || !idv->is_string()) continue;
        const std::string oldId(idv->as_string());
        const std::int64_t newId = ids.map(oldId);
        e["id"] = newId;
        if (auto* ow = e.if_contains("overwrite"); ow && ow->is_object()) {
          // This is a copy because scriptId and overwriteType are inserted into `e` below, which
          // may move its storage and leave `ow` dangling.
          const json::object overwrite = ow->as_object();
          if (auto* so = overwrite.if_contains("standardOverwrite"); so && so->is_object()) {
            for (const auto& rv : listOf(so->as_object(), "addedRules")) {
              if (!rv.is_object()) throw Failure{"added rule is not an object"};
              const json::value* rid = find(rv.as_object(), "id");
              const std::int64_t ruleId = ids.map(requireText(rid ? *rid : json::value(), "added rule id"));
              rulesOut.push_back(ruleFrom(rv.as_object(), ruleId));
              linksOut.push_back(ProfileRuleLink{newId, ruleId, RuleScene::added, std::nullopt});
            }
            for (const auto& dv : listOf(so->as_object(), "disabledRuleIds")) {
              if (!dv.is_string()) continue;
              // Only ids already mapped can be disabled, so this runs after the top-level rules
              // and this profile's added rules. An unknown id yields no link.
              if (auto mapped = ids.lookup(std::string(dv.as_string())))
                linksOut.push_back(ProfileRuleLink{newId, *mapped, RuleScene::disabled, std::nullopt});
            }
          }
          if (auto* sc = overwrite.if_contains("scriptOverwrite"); sc && sc->is_object()) {
            std::optional<std::int64_t> scriptId;
            if (auto* sid = sc->as_object().if_contains("scriptId"); sid && sid->is_string())
              scriptId = ids.lookup(std::string(sid->as_string()));
            e["scriptId"] = scriptId ? json::value(*scriptId) : json::value();
          }
          e["overwriteType"] = overwrite.contains("type") ? overwrite.at("type") : json::value();
        }
        // The old id names a file only when it cannot leave the profiles folder.
        if (isPlainFileName(oldId)) {
          const fs::path from = home / "profiles" / (oldId + ".yaml");
          const fs::path to = home / "profiles" / (std::to_string(newId) + ".yaml");
          std::error_code ec;
          // symlink_status does not follow links, so only a real file is copied. A profile without
          // one is still migrated.
          if (fs::is_regular_file(fs::symlink_status(from, ec))) {
            fs::create_directories(to.parent_path(), ec);
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) throw Failure{"copy profile " + oldId + ": " + ec.message()};
          }
        }
        // Reads the edited object, so the new id, scriptId and overwriteType must be in place
        // before this call.
        auto profile = profileFromJson(e);
        if (!profile) throw Failure{"profile " + oldId + ": " + profile.error().text()};
        profilesOut.push_back(*profile);
      }
    }

    std::optional<std::int64_t> current;
    // Resolved after the profile loop has filled the table; an id that matches nothing becomes
    // null.
    if (auto* c = m.if_contains("currentProfileId"); c && c->is_string()) current = ids.lookup(std::string(c->as_string()));
    m["currentProfileId"] = current ? json::value(*current) : json::value();

    std::vector<std::pair<std::string, json::value>> entries;
    // Taken last, so the config map holds the renamed keys and the new ids written into the rules
    // and profiles.
    for (const auto& kv : m) entries.emplace_back(std::string(kv.key()), kv.value());
    database::MigrationData out;
    out.configMap = Map<std::string, json::value>(std::move(entries));
    out.rules = std::move(rulesOut);
    out.scripts = std::move(scriptsOut);
    out.profiles = std::move(profilesOut);
    out.links = std::move(linksOut);
    return out;
  } catch (const Failure& f) {
    return std::unexpected(f.text);
  }
}

}  // namespace tarvolen::state
