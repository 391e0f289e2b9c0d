/*
 * Turns edits of the profile list into two steps: the new list becomes the state at once, then a
 * database write starts with the earlier list as its fallback. setProfilesState is the exception
 * and changes memory only. Data also flows the other way, as the ordered query feeds a stream
 * provider that build watches, so a delivery replaces the whole list. The free functions work on
 * plain lists and labels, and putProfile uses them to settle a label before storing. Editing
 * methods that write must copy the previous list before calling setState, since a rollback needs
 * the unedited one.
 */
#include "app/state/providers/profiles.h"

#include <QRegularExpression>
#include <QString>

#include "app/database/profiles_dao.h"
#include "app/database/row_mappings.h"
#include "app/state/container/run_with_rollback.h"
#include "app/state/providers/database_access.h"

namespace tarvolen::state {

using models::Profile;

const StreamProvider<ProfileList> profilesStreamProvider(
    "profilesStreamProvider", Lifetime::released, [](Ref&) {
      return queryStream(stateDatabase().profilesDao().selectProfilesOrdered(),
                         [](const std::vector<Profile>& rows) { return ProfileList(rows); });
    });

const NotifierProvider<ProfilesNotifier> profilesProvider("profilesProvider", Lifetime::kept, ChangeRule::elementWise);

namespace {

// Going through QString cuts Unicode spaces such as the no-break space as well, so a label made
// only of those counts as blank.
std::string trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

std::string errorText(const database::DbError& e) { return e.message; }

// The returned function reads error() without a check, so it may only be called with a failed
// result.
template <class R>
std::function<std::string(const database::DbResult<R>&)> dbErrorText() {
  return [](const database::DbResult<R>& r) { return errorText(r.error()); };
}

// "99" -> "100": one added to a run of decimal digits, without leading zeros.
std::string incrementDecimal(std::string digits) {
  // "007" becomes "7", and a run of zeros such as "000" becomes "0", so at least one digit is left
  // to count up.
  const auto first = digits.find_first_not_of('0');
  digits = first == std::string::npos ? "0" : digits.substr(first);
  // Carries from the last digit: "199" turns into "190", then "100", then the 1 goes up and "200"
  // is returned. The test comes before the decrement, so the unsigned index ends cleanly at zero.
  for (auto i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  // Reached only when each digit was a 9 and is now a 0, so the carry needs a new leading digit.
  return "1" + digits;
}

}  // namespace

std::string firstNonBlankText(const std::optional<std::string>& text,
                              const std::vector<std::optional<std::string>>& candidates) {
  if (text) {
    std::string t = trimmed(*text);
    if (!t.empty()) return t;
  }
  for (const auto& c : candidates) {
    if (!c) continue;
    std::string t = trimmed(*c);
    if (!t.empty()) return t;
  }
  return {};
}

std::string nextCopyLabel(const std::string& label) {
  static const QRegularExpression trailingNumber(QStringLiteral("\\((\\d+)\\)$"));
  const QString text = QString::fromStdString(label);
  // Anchored at the very end of the text, the text taken as one line.
  auto match = trailingNumber.match(text, 0, QRegularExpression::NormalMatch,
                                    QRegularExpression::DontCheckSubjectStringMatchOption);
  // The $ in the pattern also matches just before a final line break. The end position rules that
  // out, so a label ending in "(1)" and a line break gets a new "(1)" appended.
  if (!match.hasMatch() || match.capturedEnd(0) != text.size()) return label + "(1)";
  const std::string digits = match.captured(1).toStdString();
  // "Copy(9)" keeps its first four characters and becomes "Copy(10)".
  return text.left(match.capturedStart(0)).toStdString() + "(" + incrementDecimal(digits) + ")";
}

// Tries labels until one is free: if other profiles hold "A" and "A(1)", the label "A" goes
// through both and comes back as "A(2)". The number grows each round and the list is finite, so
// the loop ends.
std::string uniqueProfileLabel(const ProfileList& list, const std::string& label, std::int64_t id) {
  std::string current = label;
  for (;;) {
    const std::string candidate = firstNonBlankText(current, {std::to_string(id)});
    bool taken = false;
    // The profile's own entry is skipped, so saving it without a rename keeps its label.
    for (const auto& p : list)
      if (p.id != id && p.label == candidate) {
        taken = true;
        break;
      }
    // Returns `current`, not the trimmed candidate it was compared by: a blank label whose id text
    // is free stays blank.
    if (!taken) return current;
    current = nextCopyLabel(candidate);
  }
}

Profile withUniqueLabel(const ProfileList& list, const Profile& profile) {
  return profile.copyWith(&Profile::label, uniqueProfileLabel(list, profile.label, profile.id));
}

ProfileList upsertFirst(const ProfileList& list, const std::function<bool(const Profile&)>& match,
                        const Profile& item) {
  std::vector<Profile> out = list.items();
  for (auto& p : out)
    if (match(p)) {
      p = item;
      return ProfileList(std::move(out));
    }
  // Goes in front without renumbering the `order` fields of the other entries.
  out.insert(out.begin(), item);
  return ProfileList(std::move(out));
}

ProfileList ProfilesNotifier::build(Ref& ref) {
  auto stream = ref.watch(profilesStreamProvider);
  return stream.valueOrNull() ? *stream.valueOrNull() : ProfileList{};
}

std::function<void(const ProfileList&)> ProfilesNotifier::rollbackTo() {
  // A rollback may run after the notifier was released or made again: then the database's list stands.
  std::weak_ptr<ProfilesNotifier> weak = self(this);
  // Both tests are needed: lock fails once the object is gone, while isLive covers one that is
  // still held somewhere but was released.
  return [weak](const ProfileList& previous) {
    if (auto me = weak.lock(); me && me->isLive()) me->setState(previous);
  };
}

void ProfilesNotifier::setProfilesState(const ProfileList& profiles) { setState(ProfileList(profiles.items())); }

void ProfilesNotifier::putProfile(const Profile& profile) {
  const ProfileList previous = state();
  // The same relabelled copy goes into the state and the row, so memory and database agree on the
  // label.
  const Profile stored = withUniqueLabel(previous, profile);
  setState(upsertFirst(previous, [&](const Profile& p) { return p.id == stored.id; }, stored));
  auto& db = stateDatabase();
  startWithRollback<database::DbResult<std::int64_t>, ProfileList>(
      "profiles.put", db.insertRow(db.profiles(), database::profileToCompanion(stored)), rollbackTo(), previous,
      dbErrorText<std::int64_t>());
}

void ProfilesNotifier::reorderProfiles(const ProfileList& profiles) {
  const ProfileList previous = state();
  std::vector<database::ProfilesCompanion> moved;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto position = static_cast<std::int64_t>(i);
    // Only rows whose stored order differs from their new index are written. Orders 0, 2, 1 after
    // a swap of the last two give two rows, with positions 1 and 2. The entries in memory keep
    // their old order values.
    if (profiles[i].order != position) moved.push_back(database::profileToCompanion(profiles[i], position));
  }
  setState(ProfileList(profiles.items()));
  startWithRollback<database::DbResult<void>, ProfileList>(
      "profiles.reorder", stateDatabase().profilesDao().writeProfileRows(std::move(moved)), rollbackTo(), previous,
      dbErrorText<void>());
}

void ProfilesNotifier::removeProfile(std::int64_t id) {
  const ProfileList previous = state();
  std::vector<Profile> rest;
  for (const auto& p : previous)
    if (p.id != id) rest.push_back(p);
  setState(ProfileList(std::move(rest)));
  // Through the access object, so that the profile's rule links and proxy groups go with it.
  startWithRollback<database::DbResult<std::int64_t>, ProfileList>(
      "profiles.remove", stateDatabase().profilesDao().deleteProfile(id), rollbackTo(), previous,
      dbErrorText<std::int64_t>());
}

void ProfilesNotifier::updateProfileWith(std::int64_t id, const ProfileTransform& transform) {
  const ProfileList previous = state();
  std::vector<Profile> next = previous.items();
  auto it = std::find_if(next.begin(), next.end(), [&](const Profile& p) { return p.id == id; });
  // An unknown id ends here, before the state or the database is touched.
  if (it == next.end()) return;
  *it = transform(*it);
  // Copied out before `next` is moved into the state, because the iterator must not be relied on
  // after that.
  const Profile updated = *it;
  setState(ProfileList(std::move(next)));
  auto& db = stateDatabase();
  startWithRollback<database::DbResult<std::int64_t>, ProfileList>(
      "profiles.update", db.insertRow(db.profiles(), database::profileToCompanion(updated)), rollbackTo(), previous,
      dbErrorText<std::int64_t>());
}

QCoro::Task<database::DbResult<std::optional<Profile>>> ProfilesNotifier::updateProfileWithAsync(
    std::int64_t id, ProfileTransform transform) {
  const ProfileList previous = state();
  std::vector<Profile> next = previous.items();
  auto it = std::find_if(next.begin(), next.end(), [&](const Profile& p) { return p.id == id; });
  if (it == next.end()) co_return std::optional<Profile>();
  *it = transform(*it);
  const Profile updated = *it;
  setState(ProfileList(std::move(next)));
  auto rollback = rollbackTo();
  auto& db = stateDatabase();
  // The notifier may be released during this wait, so the lines after it use only locals.
  auto written = co_await runWithRollback<database::DbResult<std::int64_t>, ProfileList>(
      db.insertRow(db.profiles(), database::profileToCompanion(updated)), std::move(rollback), previous);
  if (!written) co_return std::unexpected(written.error());
  co_return std::optional<Profile>(updated);
}

}  // namespace tarvolen::state
