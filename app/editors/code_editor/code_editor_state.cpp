/*
 * Keeps a page's text, title and find results in step with a text document that is supplied from
 * outside. Document, content and handler can arrive in any order: content that comes first waits
 * in content_ until a document is bound. Edits come back through the document's contentsChanged
 * signal, which announces changed and, with the find panel open, searches again. Saving and
 * importing depend on the handler, and its leave check and imports run as coroutines that test
 * alive_ before touching the object again.
 */
#include "app/editors/code_editor/code_editor_state.h"

#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextCursor>
#include <QTextDocument>

#include "app/editors/code_editor/syntax_highlighters.h"
#include "app/l10n/app_localizations.h"
#include "app/state/utils/clock.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

// A coroutine may resume after its CodeEditorState is gone, so it holds only a weak_ptr to the
// flag. The flag turns false as destruction starts and expires once the members are destroyed.
bool isAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }

}  // namespace

QCoro::Task<bool> CodeEditorHandler::mayLeave(QString, QString) { co_return true; }
QCoro::Task<std::optional<QString>> CodeEditorHandler::importFromUrl() { co_return std::nullopt; }
QCoro::Task<std::optional<QString>> CodeEditorHandler::importFromFile() { co_return std::nullopt; }

CodeEditorState::CodeEditorState(QObject* parent) : QObject(parent) {}

CodeEditorState::~CodeEditorState() {
  *alive_ = false;
  // ~QObject would cut these connections too, but only after the members that the connected
  // lambdas read are gone.
  for (auto& c : docConnections_) disconnect(c);
}

void CodeEditorState::setDocument(QQuickTextDocument* document) {
  if (quickDocument_ == document) return;
  quickDocument_ = document;
  setTextDocument(document ? document->textDocument() : nullptr);
  emit documentChanged();
}

void CodeEditorState::setTextDocument(QTextDocument* document) {
  for (auto& c : docConnections_) disconnect(c);
  docConnections_.clear();
  highlighters_.clear();
  doc_ = document;
  bindDocument();
}

void CodeEditorState::bindDocument() {
  if (!doc_) return;
  for (const QString& id : languages_)
    if (auto lang = editorLanguageOf(id)) highlighters_.push_back(makeHighlighter(*lang, doc_));
  // Connected before replaceText below, so that loading the content also refreshes an open find
  // panel.
  docConnections_.push_back(connect(doc_, &QTextDocument::contentsChanged, this, [this] {
    emit changed();
    if (findOpen_) refreshMatches(true);
  }));
  docConnections_.push_back(connect(doc_, &QTextDocument::undoAvailable, this, [this] { emit changed(); }));
  docConnections_.push_back(connect(doc_, &QTextDocument::redoAvailable, this, [this] { emit changed(); }));
  if (content_) replaceText(*content_);
  emit changed();
}

// A new title from the caller also overwrites what the user typed, so the title alone no longer
// enables Save.
void CodeEditorState::setTitle(const QString& t) {
  if (t == title_) return;
  title_ = t;
  titleText_ = t;
  emit changed();
}

void CodeEditorState::setTitleText(const QString& t) {
  if (t == titleText_ || !titleEditable_) return;
  titleText_ = t;
  emit changed();
}

void CodeEditorState::setTitleEditable(bool on) {
  if (on == titleEditable_) return;
  titleEditable_ = on;
  emit changed();
}

void CodeEditorState::setLanguages(const QStringList& ids) {
  if (ids == languages_) return;
  languages_ = ids;
  highlighters_.clear();
  if (doc_)
    for (const QString& id : languages_)
      if (auto lang = editorLanguageOf(id)) highlighters_.push_back(makeHighlighter(*lang, doc_));
  emit changed();
}

void CodeEditorState::setAllowImport(bool on) {
  if (on == allowImport_) return;
  allowImport_ = on;
  emit changed();
}

void CodeEditorState::setContent(const QVariant& content) {
  if (content.isNull() || !content.isValid()) return;  // still loading: nothing changes
  const QString text = content.toString();
  // The comparison is with the previously supplied content, not with the editor's text: supplying
  // "a" again after the user typed "ab" keeps "ab".
  if (content_ == text) return;
  // Stored before the replacement, because setPlainText leads to changed, and saveEnabled must
  // then compare with the new text.
  content_ = text;
  if (doc_) replaceText(text);
  emit changed();
}

void CodeEditorState::replaceText(const QString& text) {
  // Not an undo step, and the history before it is gone.
  doc_->setUndoRedoEnabled(false);
  doc_->setPlainText(text);
  doc_->setUndoRedoEnabled(true);
  doc_->setModified(false);
}

void CodeEditorState::setHandler(CodeEditorHandler* handler) {
  if (handler == handler_) return;
  disconnect(handlerClose_);
  handler_ = handler;
  if (handler_) handlerClose_ = connect(handler_, &CodeEditorHandler::closeRequested, this, &CodeEditorState::closeRequested);
  emit changed();
}

// Compares with the supplied values instead of tracking edits, so typing a letter and deleting it
// turns Save off again. Content still loading counts as empty text.
bool CodeEditorState::saveEnabled() const {
  if (readOnly()) return false;
  return currentEditorText() != content_.value_or(QString()) || titleText_ != title_;
}

bool CodeEditorState::canUndo() const { return doc_ && doc_->isUndoAvailable(); }
bool CodeEditorState::canRedo() const { return doc_ && doc_->isRedoAvailable(); }
int CodeEditorState::lineCount() const { return doc_ ? doc_->blockCount() : 1; }
QString CodeEditorState::currentEditorText() const { return doc_ ? doc_->toPlainText() : QString(); }

void CodeEditorState::undo() {
  if (doc_ && !readOnly()) doc_->undo();
}

void CodeEditorState::redo() {
  if (doc_ && !readOnly()) doc_->redo();
}

// saveEnabled has already ruled out a null handler through readOnly. The baselines content_ and
// title_ aren't moved here, so saving by itself doesn't turn Save off.
void CodeEditorState::save() {
  if (!saveEnabled()) return;
  handler_->save(titleText_, currentEditorText());
}

void CodeEditorState::requestLeave() {
  if (!handler_ || !handler_->hasLeaveCheck()) {
    emit closeRequested();
    return;
  }
  // The lambda captures nothing and takes what it needs as parameters, which are copied into the
  // coroutine frame; captures would die with the lambda object at the end of this statement.
  [](CodeEditorState* me, std::weak_ptr<bool> alive, QPointer<CodeEditorHandler> h, QString title,
     QString text) -> QCoro::Task<void> {
    bool leave = false;
    try {
      leave = co_await h->mayLeave(std::move(title), std::move(text));
    } catch (...) {
      // leave is still false after an exception, so a failing check keeps the page open.
      state::reportUnhandledError(std::current_exception());
    }
    if (leave && isAlive(alive)) emit me->closeRequested();
  }(this, alive_, handler_, titleText_, currentEditorText());
}

// Find panel.

void CodeEditorState::openFind() {
  if (findOpen_) return;
  findOpen_ = true;
  refreshMatches(false);
}

// The search text and options stay, so reopening searches for the same text from the first match.
void CodeEditorState::closeFind() {
  if (!findOpen_) return;
  findOpen_ = false;
  matches_.clear();
  emit findChanged();
}

void CodeEditorState::setFindText(const QString& text) {
  const QString cut = text.left(kFindTextMaxLength);
  if (cut == findText_) {
    if (cut != text) emit findChanged();  // the field shows the cut text again
    return;
  }
  findText_ = cut;
  refreshMatches(false);
}

void CodeEditorState::setCaseSensitive(bool on) {
  if (on == caseSensitive_) return;
  caseSensitive_ = on;
  refreshMatches(false);
}

void CodeEditorState::setRegularExpression(bool on) {
  if (on == regex_) return;
  regex_ = on;
  refreshMatches(false);
}

// Searches the whole document again. With keepIndex, used for edits, the current index is kept
// where possible and the editor's selection is left alone, so typing doesn't jump to a match;
// otherwise the first match is selected.
void CodeEditorState::refreshMatches(bool keepIndex) {
  matches_.clear();
  if (findOpen_ && !findText_.isEmpty() && doc_) {
    const QString text = doc_->toPlainText();
    // Plain text is escaped so that both modes share one search: "a.b" then matches only a literal
    // dot. An invalid expression gives no matches.
    QRegularExpression re(regex_ ? findText_ : QRegularExpression::escape(findText_));
    if (!caseSensitive_) re.setPatternOptions(QRegularExpression::CaseInsensitiveOption);
    if (re.isValid()) {
      auto it = re.globalMatch(text);
      while (it.hasNext()) {
        const auto m = it.next();
        if (m.capturedLength() == 0) continue;  // an empty match is no result
        matches_.emplace_back(int(m.capturedStart()), int(m.capturedEnd()));
      }
    }
  }
  // After an edit the old index can lie past the end: index 4 with 3 matches left goes back to 0.
  if (!keepIndex || current_ >= int(matches_.size())) current_ = 0;
  emit findChanged();
  if (!keepIndex) selectCurrent();
}

QString CodeEditorState::findResultText() const {
  if (matches_.empty()) return texts().none();
  return QString::number(current_ + 1) + QLatin1Char('/') + QString::number(matches_.size());
}

void CodeEditorState::selectCurrent() {
  if (matches_.empty()) return;
  const auto [start, end] = matches_[std::size_t(current_)];
  emit matchSelected(start, end);
}

void CodeEditorState::findNext() {
  if (matches_.empty()) return;
  current_ = (current_ + 1) % int(matches_.size());
  emit findChanged();
  selectCurrent();
}

void CodeEditorState::findPrevious() {
  if (matches_.empty()) return;
  // Adding the size first keeps the value from going negative: index 0 of 3 gives (0 + 3 - 1) % 3
  // = 2.
  current_ = (current_ + int(matches_.size()) - 1) % int(matches_.size());
  emit findChanged();
  selectCurrent();
}

void CodeEditorState::submitFind() { findNext(); }

// Menus.

QVariantList CodeEditorState::menuEntries() const {
  QVariantList out{
      QVariantMap{{"key", "search"}, {"text", texts().search()}, {"enabled", true}},
      QVariantMap{{"key", "undo"}, {"text", texts().undo()}, {"enabled", canUndo() && !readOnly()}},
      QVariantMap{{"key", "redo"}, {"text", texts().redo()}, {"enabled", canRedo() && !readOnly()}},
  };
  if (allowImport_ && !readOnly())
    out.push_back(QVariantMap{
        {"key", "externalFetch"},
        {"text", texts().externalFetch()},
        {"enabled", true},
        {"children", QVariantList{QVariantMap{{"key", "importUrl"}, {"text", texts().importUrl()}},
                                  QVariantMap{{"key", "importFile"}, {"text", texts().importFile()}}}}});
  return out;
}

QStringList CodeEditorState::contextMenuEntries(int selectionStart, int selectionEnd) const {
  const int length = int(currentEditorText().size());
  const bool selected = selectionEnd > selectionStart;
  // In a text of length 10, the selection [0, 10) is whole and hides selectAll, while [2, 5)
  // offers it.
  const bool whole = selected && selectionStart <= 0 && selectionEnd >= length;
  QStringList out;
  if (selected) out << QStringLiteral("copy");
  if (!readOnly()) out << QStringLiteral("paste");
  if (selected && !readOnly()) out << QStringLiteral("cut");
  if (selected && !whole) out << QStringLiteral("selectAll");
  return out;
}

void CodeEditorState::importFrom(const QString& kind) {
  if (!handler_ || readOnly() || !allowImport_) return;
  [](CodeEditorState* me, std::weak_ptr<bool> alive, QPointer<CodeEditorHandler> h, bool url) -> QCoro::Task<void> {
    std::optional<QString> text;
    try {
      if (url) {
        text = co_await h->importFromUrl();
      } else {
        text = co_await h->importFromFile();
      }
    } catch (...) {
      // A failed fetch or decode leaves the text as it is.
    }
    // The document can change or vanish during the wait, so doc_ is read only now, and the text
    // goes into the current one.
    if (!isAlive(alive) || !text || !me->doc_) co_return;
    // An import is an edit: it can be undone and it enables Save.
    QTextCursor cursor(me->doc_);
    cursor.select(QTextCursor::Document);
    cursor.insertText(*text);
  }(this, alive_, handler_, kind == QStringLiteral("importUrl"));
}

}  // namespace tarvolen::editors
