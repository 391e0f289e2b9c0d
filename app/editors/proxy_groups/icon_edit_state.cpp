/*
 * Keeps the icon page's text, its matching records and the preview of a remote image in step.
 * Typing goes through setText, which debounces; start searches at once. Each search reloads the
 * records and may subscribe to a download, and both report back through a shared Context instead
 * of the state itself. close detaches that Context, after which late results and further edits
 * have no effect.
 */
#include "app/editors/proxy_groups/icon_edit_state.h"

#include "app/database/icon_records_dao.h"
#include "app/state/providers/database_access.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "app/state/utils/small_utils.h"
#include "app/ui_kit/icons/view/app_icon_cache.h"

namespace tarvolen::editors {

// Stands between asynchronous results and the page. Tasks may hold it longer than the state lives,
// so it keeps a plain pointer that unmount clears.
class IconEditState::Context final : public ui_kit::IconDialogContext {
 public:
  explicit Context(IconEditState& owner) : owner_(&owner) {}
  bool mounted() const override { return owner_ != nullptr; }
  QString urlText() const override { return owner_ ? owner_->text_ : QString(); }
  // Only valid while mounted, as there is no preview to return afterwards.
  ui_kit::IconPreviewController& preview() override { return *owner_->preview_; }
  void setSuggestions(std::vector<database::IconRecord> records) override {
    if (!owner_) return;
    owner_->records_ = std::move(records);
    emit owner_->suggestionsChanged();
  }
  void unmount() { owner_ = nullptr; }

 private:
  IconEditState* owner_;
};

IconEditState::IconEditState(QObject* parent) : QObject(parent) {
  // Without a cache the page still works, but remote images are not downloaded.
  auto* cache = ui_kit::AppIconCache::instance();
  init(cache ? &cache->files() : nullptr, &state::stateDatabase().iconRecordsDao(), state::appClock(),
       state::KeyedDebouncer::instance());
}

IconEditState::IconEditState(ui_kit::IconFileCache* files, database::IconRecordsDao& dao, state::Clock& clock,
                             state::KeyedDebouncer& debouncer, QObject* parent)
    : QObject(parent) {
  init(files, &dao, clock, debouncer);
}

void IconEditState::init(ui_kit::IconFileCache* files, database::IconRecordsDao* dao, state::Clock& clock,
                         state::KeyedDebouncer& debouncer) {
  files_ = files;
  dao_ = dao;
  debouncer_ = &debouncer;
  preview_ = std::make_unique<ui_kit::IconPreviewController>(clock);
  previewListener_ = preview_->addListener([this] { emit previewChanged(); });
  context_ = std::make_shared<Context>(*this);
}

IconEditState::~IconEditState() { close(); }

// Safe to repeat: the destructor calls it again after the page did, and the mounted test stops the
// second run. Unmounting comes first, so nothing that reports during the remaining steps reaches
// the state.
void IconEditState::close() {
  if (!context_ || !context_->mounted()) return;
  context_->unmount();
  debouncer_->cancel("_IconEditDialogState_search");
  download_.cancel();
  preview_->removeListener(previewListener_);
  preview_->dispose();
}

void IconEditState::start(const QString& icon) {
  // Cut here, while setText refuses: with 2100 characters start keeps the first 2048, and setText
  // keeps the old text.
  text_ = icon.left(kMaxLength);
  emit textChanged();
  search();
}

void IconEditState::setText(const QString& text) {
  if (text == text_ || text.size() > kMaxLength || !context_->mounted()) return;
  text_ = text;
  emit textChanged();
  debouncer_->call("_IconEditDialogState_search", [this] { search(); });
}

void IconEditState::search() {
  if (!context_->mounted()) return;
  ++searches_;
  if (dao_) {
    // The task is not awaited; it shares ownership of the context and delivers its records through
    // setSuggestions.
    auto task = ui_kit::reloadIconRecords(context_, *dao_);
    static_cast<void>(task);
  }
  // Done before the test below, so an empty or local text also ends the old download and leaves
  // the preview blank.
  download_.cancel();
  ui_kit::setIconPreviewFile(*preview_, std::nullopt);
  if (text_.isEmpty() || !state::isRemoteUrl(text_) || !files_) return;
  ++downloads_;
  // Held weakly so that a running download doesn't keep the context alive.
  std::weak_ptr<ui_kit::IconDialogContext> weak = context_;
  download_ = files_->subscribe(text_, [weak](const ui_kit::IconCacheResult& r) { ui_kit::onIconCacheResult(weak, r); });
}

QVariantList IconEditState::suggestions() const {
  QVariantList out;
  for (const auto& r : records_) out.push_back(QVariantMap{{QStringLiteral("url"), QString::fromStdString(r.url)}});
  return out;
}

// Sets the text without scheduling a search. An index out of range changes nothing and returns the
// current text.
QString IconEditState::pick(int index) {
  if (index >= 0 && index < int(records_.size())) {
    text_ = QString::fromStdString(records_[std::size_t(index)].url);
    emit textChanged();
  }
  return text_;
}

QString IconEditState::previewFile() const {
  return preview_->file() ? *preview_->file() : QString();
}
bool IconEditState::previewSvg() const { return ui_kit::buildIconPreviewSlot(*preview_, text_, 1).svg; }
double IconEditState::previewOpacity() const { return ui_kit::buildIconPreviewSlot(*preview_, text_, 1).opacity; }
double IconEditState::previewScale() const { return ui_kit::buildIconPreviewSlot(*preview_, text_, 1).scale; }
double IconEditState::previewSlot() const { return preview_->slot(); }

}  // namespace tarvolen::editors
