// The code editor page's state over the editor's document: the title and Save rule, the content the caller
// supplies (taken without an undo step), undo and redo, the menu and context menu entries, the find panel and the
// leave guard. The caller's save, leave and import actions come through one handler.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

class QSyntaxHighlighter;
class QTextDocument;

namespace tarvolen::editors {

inline constexpr int kFindTextMaxLength = 256;

// What the page's caller does with it: none of a page's actions means read-only (no save), closing at once (no
// leave check) or no imports.
class CodeEditorHandler : public QObject {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  using QObject::QObject;
  virtual bool canSave() const { return false; }
  virtual void save(const QString& title, const QString& text) { (void)title, (void)text; }
  virtual bool hasLeaveCheck() const { return false; }
  virtual QCoro::Task<bool> mayLeave(QString title, QString text);
  // The text that replaces the editor's whole text; none when cancelled or failed (the editor stays as it is).
  virtual QCoro::Task<std::optional<QString>> importFromUrl();
  virtual QCoro::Task<std::optional<QString>> importFromFile();

 signals:
  // The caller's own close (a save that went through): the page closes when it is still shown.
  void closeRequested();
};

class CodeEditorState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  Q_PROPERTY(QString title READ title WRITE setTitle NOTIFY changed)
  Q_PROPERTY(QString titleText READ titleText WRITE setTitleText NOTIFY changed)
  Q_PROPERTY(bool titleEditable READ titleEditable WRITE setTitleEditable NOTIFY changed)
  Q_PROPERTY(QStringList languages READ languages WRITE setLanguages NOTIFY changed)
  Q_PROPERTY(bool allowImport READ allowImport WRITE setAllowImport NOTIFY changed)
  // Null while the caller is still loading it.
  Q_PROPERTY(QVariant content READ content WRITE setContent NOTIFY changed)
  Q_PROPERTY(tarvolen::editors::CodeEditorHandler* handler READ handler WRITE setHandler NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool readOnly READ readOnly NOTIFY changed)
  Q_PROPERTY(bool saveEnabled READ saveEnabled NOTIFY changed)
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY changed)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY changed)
  Q_PROPERTY(int lineCount READ lineCount NOTIFY changed)
  Q_PROPERTY(QString currentText READ currentEditorText NOTIFY changed)
  Q_PROPERTY(bool findOpen READ findOpen NOTIFY findChanged)
  Q_PROPERTY(QString findText READ findText WRITE setFindText NOTIFY findChanged)
  Q_PROPERTY(bool caseSensitive READ caseSensitive WRITE setCaseSensitive NOTIFY findChanged)
  Q_PROPERTY(bool regularExpression READ regularExpression WRITE setRegularExpression NOTIFY findChanged)
  Q_PROPERTY(bool hasFindResult READ hasFindResult NOTIFY findChanged)
  Q_PROPERTY(QString findResultText READ findResultText NOTIFY findChanged)
  Q_PROPERTY(int findMaxLength READ findMaxLength CONSTANT)

 public:
  explicit CodeEditorState(QObject* parent = nullptr);
  ~CodeEditorState() override;

  QQuickTextDocument* document() const { return quickDocument_; }
  void setDocument(QQuickTextDocument* document);
  // The document itself (tests, and the QML document's own).
  void setTextDocument(QTextDocument* document);
  QTextDocument* textDocument() const { return doc_; }

  QString title() const { return title_; }
  void setTitle(const QString& t);
  QString titleText() const { return titleText_; }
  void setTitleText(const QString& t);
  bool titleEditable() const { return titleEditable_; }
  void setTitleEditable(bool on);
  QStringList languages() const { return languages_; }
  void setLanguages(const QStringList& ids);
  bool allowImport() const { return allowImport_; }
  void setAllowImport(bool on);
  QVariant content() const { return content_ ? QVariant(*content_) : QVariant(); }
  // A text that differs from the previous one replaces the editor's text, the undo history cleared.
  void setContent(const QVariant& content);
  CodeEditorHandler* handler() const { return handler_; }
  void setHandler(CodeEditorHandler* handler);

  bool loading() const { return !content_.has_value(); }
  bool readOnly() const { return !handler_ || !handler_->canSave(); }
  bool saveEnabled() const;
  bool canUndo() const;
  bool canRedo() const;
  int lineCount() const;
  QString currentEditorText() const;

  bool findOpen() const { return findOpen_; }
  QString findText() const { return findText_; }
  void setFindText(const QString& text);
  bool caseSensitive() const { return caseSensitive_; }
  void setCaseSensitive(bool on);
  bool regularExpression() const { return regex_; }
  void setRegularExpression(bool on);
  bool hasFindResult() const { return !matches_.empty(); }
  QString findResultText() const;
  int findMaxLength() const { return kFindTextMaxLength; }

  Q_INVOKABLE void undo();
  Q_INVOKABLE void redo();
  Q_INVOKABLE void save();
  // Back or close: closeRequested at once without a leave check, else when the check allows it.
  Q_INVOKABLE void requestLeave();
  Q_INVOKABLE void openFind();
  Q_INVOKABLE void closeFind();
  Q_INVOKABLE void findNext();
  Q_INVOKABLE void findPrevious();
  // Enter in the search field: the next match, nothing without a result.
  Q_INVOKABLE void submitFind();
  // The menu: {key, text, enabled, children}.
  Q_INVOKABLE QVariantList menuEntries() const;
  // The context menu for the selection [start, end): copy, paste, cut, selectAll.
  Q_INVOKABLE QStringList contextMenuEntries(int selectionStart, int selectionEnd) const;
  Q_INVOKABLE void importFrom(const QString& kind);

 signals:
  void documentChanged();
  void changed();
  void findChanged();
  void closeRequested();
  // The editor selects [start, end) of the current match.
  void matchSelected(int start, int end);

 private:
  void bindDocument();
  void replaceText(const QString& text);
  void refreshMatches(bool keepIndex);
  void selectCurrent();

  QPointer<QQuickTextDocument> quickDocument_;
  QPointer<QTextDocument> doc_;
  std::vector<std::unique_ptr<QSyntaxHighlighter>> highlighters_;
  QString title_, titleText_;
  bool titleEditable_ = false;
  QStringList languages_;
  bool allowImport_ = false;
  std::optional<QString> content_;
  QPointer<CodeEditorHandler> handler_;
  bool findOpen_ = false;
  QString findText_;
  bool caseSensitive_ = false, regex_ = false;
  std::vector<std::pair<int, int>> matches_;
  int current_ = 0;
  std::vector<QMetaObject::Connection> docConnections_;
  QMetaObject::Connection handlerClose_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
