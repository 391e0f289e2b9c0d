// The providers QML may name, each with how one QML object binds to it: ProviderValue and ProviderList find a
// provider here by its name (a family by its family name, with the member's argument in its QML form).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace tarvolen::state {
class ProviderContainer;
}

namespace tarvolen::state::qml {

// The role of a list row's whole element; a record's fields follow it, in their declaration order.
inline constexpr int kModelDataRole = 0x0100;  // Qt::UserRole

// One provider's state as a QML object sees it, kept in step with the container while it lives (it listens, so a
// released provider stays made).
class Binding {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void stateChanged() = 0;
    // Rows [first, first + removed) of the old list are replaced by [first, first + inserted) of the new one, the
    // rows outside unchanged. `commit` swaps the new list in; the sink calls it once, where its model wants it.
    virtual void rowsReplaced(int first, int removed, int inserted, const std::function<void()>& commit) = 0;
  };

  virtual ~Binding() = default;
  virtual QVariant value() const = 0;
  // Whether the state is a list (a list, a set, a bounded list or an asynchronous list) that has rows.
  virtual bool isList() const = 0;
  virtual int rowCount() const = 0;
  virtual QVariant cell(int row, int role) const = 0;
  virtual QHash<int, QByteArray> roleNames() const = 0;
  // With `rows`, list changes come as row replacements; without, as a changed value alone.
  void setSink(Sink* sink, bool rows) {
    sink_ = sink;
    rows_ = rows;
  }
  // With a field path (field_path.h), the value is that field and a change of any other field is not told.
  void setPath(QStringList path) { path_ = std::move(path); }

 protected:
  Sink* sink_ = nullptr;
  bool rows_ = false;
  QStringList path_;
};

struct IndexEntry {
  bool family = false;
  // The binding, or null with `error` set (an argument that does not fit, a state that failed).
  std::function<std::unique_ptr<Binding>(ProviderContainer&, const QVariant& arg, QString& error)> bind;
};

// The binding of `name` (with `arg` for a family) in the module's container; null with `error` set when there is
// no container, no such provider, or the argument or the state fails.
std::unique_ptr<Binding> bindProvider(const QString& name, const QVariant& arg, QString& error);

class ProviderIndex {
 public:
  // Every provider of the application that has a state.
  static const ProviderIndex& instance();

  const IndexEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;

  // provider_binding.h
  template <class P>
  void add(const P& provider);
  template <class F>
  void addFamily(const F& family);

 private:
  std::map<std::string, IndexEntry, std::less<>> entries_;
};

}  // namespace tarvolen::state::qml
