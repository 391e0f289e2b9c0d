/*
 * Works out what node cards and group headers show, and holds the two flat models that feed them
 * to views. groupCardContext() gathers what the cards of one group share, cardFor() combines that
 * with one proxy, and the result goes into ProxyCardModel through setCards() or into a plain map
 * through cardMap(). The container is only read here, not listened to, so the caller has to build
 * the cards again when the state changes. Both models compare new content with old and signal just
 * the differences.
 */
#include "app/screens/proxies/proxy_cards.h"

#include <algorithm>

#include "app/l10n/app_localizations.h"
#include "app/models/proxy_selection.h"
#include "app/screens/dashboard/node_display.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/providers/profiles.h"
#include "app/ui_kit/row_splice.h"

namespace tarvolen::screens::proxies {

namespace {

QString cardQs(const std::string& s) { return QString::fromStdString(s); }

// A missing name and one of nothing but spaces both come out empty, so one isEmpty() check covers
// them.
QString trimmedName(const std::optional<std::string>& s) { return s ? cardQs(*s).trimmed() : QString(); }

}  // namespace

// The stored delay doubles as a status: no value means not tested, 0 means a test is running, a
// negative number means it timed out. Only a positive number is a measurement; 599 still gets
// #4CAF50, 600 gets #C57F0A.
DelayLook delayLook(std::optional<std::int64_t> delay) {
  if (!delay) return {DelayKind::test, {}, {}};
  if (*delay == 0) return {DelayKind::running, {}, {}};
  if (*delay < 0) return {DelayKind::timeout, l10n::currentAppLocalizations().timeout(), QStringLiteral("#F44336")};
  // The colour follows the measured value, the text shows its half.
  return {DelayKind::measured, QString::number(dashboard::displayDelay(*delay)) + QStringLiteral(" ms"),
          *delay <= 599 ? QStringLiteral("#4CAF50") : QStringLiteral("#C57F0A")};
}

QString delayKindName(DelayKind kind) {
  switch (kind) {
    case DelayKind::running: return QStringLiteral("running");
    case DelayKind::timeout: return QStringLiteral("timeout");
    case DelayKind::measured: return QStringLiteral("measured");
    // Leaves the switch for the shared return below, so the function has a result on every path.
    case DelayKind::test: break;
  }
  return QStringLiteral("test");
}

// Reads once per group what would otherwise be read again for each of its proxies.
GroupCardContext groupCardContext(state::ProviderContainer& c, const models::Group& group,
                                  models::ProxyCardType cardType) {
  GroupCardContext ctx;
  ctx.groupName = group.name;
  ctx.groupType = group.type;
  ctx.testUrl = group.testUrl;
  ctx.cardType = cardType;
  // The selected name drives the selected state and the header subtitle; the fixed name is used
  // only for the fixed mark.
  ctx.selected = c.read(state::selectedProxyNameProvider(group.name));
  ctx.fixed = c.read(state::proxyNameProvider(group.name));
  const auto profile = c.read(state::currentProfileProvider);
  const auto mode = c.read(state::patchVexloConfigProvider).mode;
  const auto current = models::selectCurrentGroup(c.read(state::currentGroupsStateProvider).value,
                                                  profile ? profile->currentGroupName : std::nullopt, mode);
  const auto chain = c.read(state::networkSettingProvider).chainProxy;
  // The chain shows only in the current group, and only while it is enabled and valid. In other
  // groups chainName stays empty.
  ctx.chainApplies = current && current->name == group.name && chain.enabled && models::isChainProxyValid(chain);
  if (ctx.chainApplies) ctx.chainName = cardQs(c.read(state::selectedChainProxyNameProvider));
  return ctx;
}

// Without a selected name the whole subtitle is empty, so no separator is left standing alone.
QString groupHeaderSubtitle(const GroupCardContext& context) {
  const QString name = trimmedName(context.selected);
  if (name.isEmpty()) return {};
  return QStringLiteral(" · ") + dashboard::appendChainProxyName(context.chainApplies, context.chainName, name);
}

ProxyCardData cardFor(state::ProviderContainer& c, const GroupCardContext& ctx, const models::Proxy& proxy) {
  ProxyCardData card;
  card.name = cardQs(proxy.name);
  // Compares the raw names; trimming is done only for the header subtitle.
  card.selected = ctx.selected && *ctx.selected == proxy.name;
  card.shownName = dashboard::appendChainProxyName(card.selected && ctx.chainApplies, ctx.chainName, card.name);
  // Just one of the two texts is filled: the expanded card reads a description, the other sizes
  // take the proxy's type.
  if (ctx.cardType == models::ProxyCardType::expand)
    card.desc = cardQs(c.read(state::proxyDescProvider(proxy)));
  else
    card.typeText = cardQs(proxy.type);
  const bool automatic = ctx.groupType == models::GroupType::URLTest || ctx.groupType == models::GroupType::Fallback;
  // Only URLTest and Fallback groups can show the mark; in other group types a fixed name is
  // ignored.
  card.fixedMark = automatic && ctx.fixed && *ctx.fixed == proxy.name;
  // The key holds the group's test URL as well as the name, so one node can show different delays
  // in groups with different URLs.
  card.delay = c.read(state::delayProvider(state::DelayKey{proxy.name, ctx.testUrl}));
  card.look = delayLook(card.delay);
  return card;
}

// Carries the group's name, type and test URL beside the card's own fields, so a card drawn from
// the map has the arguments for picking and testing its node. A missing test URL becomes an empty
// string.
QVariantMap cardMap(const ProxyCardData& card, const GroupCardContext& ctx) {
  return {{QStringLiteral("name"), card.name},
          {QStringLiteral("shownName"), card.shownName},
          {QStringLiteral("typeText"), card.typeText},
          {QStringLiteral("desc"), card.desc},
          {QStringLiteral("selected"), card.selected},
          {QStringLiteral("fixedMark"), card.fixedMark},
          {QStringLiteral("delayKind"), delayKindName(card.look.kind)},
          {QStringLiteral("delayText"), card.look.text},
          {QStringLiteral("delayColor"), card.look.color},
          {QStringLiteral("groupName"), cardQs(ctx.groupName)},
          {QStringLiteral("groupType"), cardQs(std::string(models::valueName(ctx.groupType)))},
          {QStringLiteral("testUrl"), ctx.testUrl ? cardQs(*ctx.testUrl) : QString()},
          {QStringLiteral("filler"), false}};
}

// Cards.

void ProxyCardModel::setCards(std::vector<ProxyCardData> cards, const GroupCardContext& context) {
  context_ = context;
  // Cards are compared by position, not by name, so a new order shows up as changed rows. With 5
  // old and 3 new cards, rows 0 to 2 are compared and rows 3 to 4 removed.
  const std::size_t common = std::min(cards_.size(), cards.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (cards_[i] == cards[i]) continue;
    cards_[i] = std::move(cards[i]);
    emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
  }
  if (cards.size() > cards_.size()) {
    // Qt wants the inclusive last row, and wants the announcement before the vector changes. Going
    // from 3 to 5 cards announces rows 3 to 4.
    beginInsertRows({}, static_cast<int>(cards_.size()), static_cast<int>(cards.size()) - 1);
    cards_.insert(cards_.end(), std::make_move_iterator(cards.begin() + static_cast<std::ptrdiff_t>(common)),
                  std::make_move_iterator(cards.end()));
    endInsertRows();
    emit countChanged();
  } else if (cards.size() < cards_.size()) {
    beginRemoveRows({}, static_cast<int>(cards.size()), static_cast<int>(cards_.size()) - 1);
    cards_.resize(cards.size());
    endRemoveRows();
    emit countChanged();
  }
}

// The model is flat: a valid parent is itself a card and has no children.
int ProxyCardModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ProxyCardModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& c = cards_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case NameRole: return c.name;
    case ShownNameRole: return c.shownName;
    case TypeTextRole: return c.typeText;
    case DescRole: return c.desc;
    case SelectedRole: return c.selected;
    case FixedMarkRole: return c.fixedMark;
    case DelayKindRole: return delayKindName(c.look.kind);
    case DelayTextRole: return c.look.text;
    case DelayColorRole: return c.look.color;
    // Group type and test URL come from the shared context, so they are the same for every card of
    // the model.
    case GroupTypeRole: return cardQs(std::string(models::valueName(context_.groupType)));
    case TestUrlRole: return context_.testUrl ? cardQs(*context_.testUrl) : QString();
    default: return {};
  }
}

// QML delegates bind to these names, so a renamed role has to be renamed there too.
QHash<int, QByteArray> ProxyCardModel::roleNames() const {
  return {{NameRole, "name"},           {ShownNameRole, "shownName"}, {TypeTextRole, "typeText"},
          {DescRole, "desc"},           {SelectedRole, "selected"},   {FixedMarkRole, "fixedMark"},
          {DelayKindRole, "delayKind"}, {DelayTextRole, "delayText"}, {DelayColorRole, "delayColor"},
          {GroupTypeRole, "groupType"}, {TestUrlRole, "testUrl"}};
}

// List rows.

void ProxiesListModel::setRows(std::vector<ListRow> rows) {
  // Taken first because the splice edits rows_ in place.
  const std::size_t before = rows_.size();
  // Rows are the same when their keys are equal, whatever else differs; the new content of such a
  // row goes through changeRow().
  ui_kit::spliceRows(
      rows_, std::move(rows), [](const ListRow& a, const ListRow& b) { return a.key == b.key; },
      [this](std::size_t i, ListRow&& row) { changeRow(i, std::move(row)); },
      [this](bool inserting, int first, int last, const std::function<void()>& apply) {
        if (inserting) beginInsertRows({}, first, last);
        else beginRemoveRows({}, first, last);
        // The edit of the vector happens inside apply(), so it has to run between the begin and
        // end calls that announce it to the views.
        apply();
        if (inserting) endInsertRows();
        else endRemoveRows();
      });
  // Stays silent when as many rows came as went, since the count is then unchanged.
  if (rows_.size() != before) emit countChanged();
}

void ProxiesListModel::changeRow(std::size_t i, ListRow row) {
  // An equal row sends no signal, so a rebuild with the same content does not make the views
  // refresh it.
  if (rows_[i] == row) return;
  rows_[i] = std::move(row);
  emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
}

int ProxiesListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant ProxiesListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const auto& r = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KindRole:
      // Any kind other than header or row is reported as "gap".
      return r.item.kind == ListItemKind::header ? QStringLiteral("header")
             : r.item.kind == ListItemKind::row  ? QStringLiteral("row")
                                                 : QStringLiteral("gap");
    case ExtentRole: return r.item.extent;
    case GroupNameRole: return r.groupName;
    case GroupTypeRole: return r.groupTypeName;
    case SubtitleRole: return r.subtitle;
    case IconRole: return r.icon;
    case ExpandedRole: return r.expanded;
    case CardsRole: return r.cards;
    case GroupIndexRole: return r.item.group;
    default: return {};
  }
}

QHash<int, QByteArray> ProxiesListModel::roleNames() const {
  return {{KindRole, "kind"},         {ExtentRole, "extent"}, {GroupNameRole, "groupName"},
          {GroupTypeRole, "groupType"}, {SubtitleRole, "subtitle"}, {IconRole, "icon"},
          {ExpandedRole, "expanded"}, {CardsRole, "cards"},   {GroupIndexRole, "groupIndex"}};
}

}  // namespace tarvolen::screens::proxies
