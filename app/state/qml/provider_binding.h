// The typed bindings behind ProviderIndex::add: the state read from the container, converted to its QML form on
// demand, and for lists the rows that changed found from the old and the new list (common head and tail).
#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/state/container/container.h"
#include "app/state/qml/field_path.h"
#include "app/state/qml/provider_index.h"
#include "app/state/qml/variant_form.h"

namespace tarvolen::state::qml {

namespace detail {

// Tells at compile time whether a state has rows and how to reach them. States without a
// specialisation below have none, and TypedBinding compiles its list code only where kIs is true.
// `of` returns a reference into the state, valid only while that state is unchanged.
template <class S>
struct Rows {
  static constexpr bool kIs = false;
};
template <class T>
struct Rows<models::List<T>> {
  static constexpr bool kIs = true;
  using Elem = T;
  static const std::vector<T>& of(const models::List<T>& s) { return s.items(); }
};
template <class T>
struct Rows<models::Set<T>> {
  static constexpr bool kIs = true;
  using Elem = T;
  static const std::vector<T>& of(const models::Set<T>& s) { return s.items(); }
};
template <class T>
struct Rows<models::BoundedList<T>> {
  static constexpr bool kIs = true;
  using Elem = T;
  static const std::vector<T>& of(const models::BoundedList<T>& s) { return s.items().items(); }
};
// The constraint leaves an asynchronous value of something other than a list to the general case,
// so it is bound as a plain value.
template <class L>
  requires Rows<L>::kIs
struct Rows<AsyncValue<L>> {
  static constexpr bool kIs = true;
  using Elem = typename Rows<L>::Elem;
  static const std::vector<Elem>& of(const AsyncValue<L>& s) {
    // A state without a value still needs a vector to refer to, so all such states of one type
    // share this empty one.
    static const std::vector<Elem> none;
    return s.hasValue() ? Rows<L>::of(*s.value()) : none;
  }
};

// Counts through the record's fields and converts the one at `index`. An index outside the fields,
// or an element that is not a record, gives an invalid QVariant.
template <class T>
QVariant fieldAt(const T& row, int index) {
  QVariant out;
  if constexpr (models::Record<T>) {
    int i = 0;
    std::apply([&](const auto&... f) { ((i++ == index ? void(out = toVariant(row.*(f.member))) : void()), ...); },
               T::fields());
  }
  return out;
}

// Declared for use in decltype only: it deduces a family's argument type from its call operator,
// so `const X&` gives X. The operator must be const, not overloaded, and take exactly one
// argument.
template <class R, class C, class A>
std::decay_t<A> familyArgOf(R (C::*)(A) const);

template <class S>
class TypedBinding final : public Binding {
 public:
  // The state is read before listening starts, so onNext has an old state to compare with. The
  // callback holds `this`, which ties it to this object's address.
  TypedBinding(ProviderContainer& container, const ProviderOf<S>& provider) : state_(container.read(provider)) {
    subscription_ = container.listen<S>(provider, [this](const S&, const S& next) { onNext(next); });
  }

  QVariant value() const override {
    if (path_.isEmpty()) return toVariant(state_);
    return readFieldPath(state_, path_).value_or(QVariant());
  }
  bool isList() const override { return Rows<S>::kIs; }
  int rowCount() const override {
    if constexpr (Rows<S>::kIs) return int(Rows<S>::of(state_).size());
    return 0;
  }
  // Roles start at 256 for the whole element and continue with the fields: 257 gives index 0, 258
  // gives 258 - 256 - 1 = 1. roleNames numbers them the same way and must stay in step. A row out
  // of range gives an invalid value.
  QVariant cell(int row, int role) const override {
    if constexpr (Rows<S>::kIs) {
      const auto& rows = Rows<S>::of(state_);
      if (row < 0 || std::size_t(row) >= rows.size()) return {};
      if (role == kModelDataRole) return toVariant(rows[std::size_t(row)]);
      return fieldAt(rows[std::size_t(row)], role - kModelDataRole - 1);
    }
    return {};
  }
  QHash<int, QByteArray> roleNames() const override {
    QHash<int, QByteArray> roles{{kModelDataRole, QByteArrayLiteral("modelData")}};
    if constexpr (Rows<S>::kIs) {
      using Elem = typename Rows<S>::Elem;
      if constexpr (models::Record<Elem>) {
        int i = 0;
        std::apply([&](const auto&... f) {
          ((roles.insert(kModelDataRole + 1 + i++, QByteArray(f.name.data(), qsizetype(f.name.size())))), ...);
        }, Elem::fields());
      }
    }
    return roles;
  }

 private:
  void onNext(const S& next) {
    if constexpr (Rows<S>::kIs) {
      if (sink_ && rows_) {
        using Elem = typename Rows<S>::Elem;
        const auto& a = Rows<S>::of(state_);
        const auto& b = Rows<S>::of(next);
        auto same = [](const Elem& x, const Elem& y) { return models::ValueOps<Elem>::equal(x, y); };
        // Finds the changed middle by trimming equal rows from both ends. From [a, b, c, d] to [a,
        // x, d] head is 1 and tail is 1, so 4 - 1 - 1 = 2 rows are removed and 3 - 1 - 1 = 1
        // inserted at row 1.
        std::size_t head = 0;
        const std::size_t shorter = std::min(a.size(), b.size());
        // One and the same vector, as with two asynchronous states that have no value, needs no
        // comparing.
        if (&a != &b) {
          while (head < shorter && same(a[head], b[head])) ++head;
        } else {
          head = shorter;
        }
        // The bound keeps the tail from overlapping the head. From [a] to [a, a] head is 1, so
        // tail must stay 0, which gives one row inserted at row 1.
        std::size_t tail = 0;
        while (tail < shorter - head && same(a[a.size() - 1 - tail], b[b.size() - 1 - tail])) ++tail;
        const int removed = int(a.size() - head - tail);
        const int inserted = int(b.size() - head - tail);
        if (removed == 0 && inserted == 0) {
          // Equal rows do not mean equal states: an asynchronous value can differ in more than its
          // list, so the new state is stored all the same.
          state_ = next;
        } else {
          // Until the sink calls the commit, rowCount and cell still answer from the old list. The
          // commit refers to `next`, so it must be called before rowsReplaced returns and not be
          // kept.
          sink_->rowsReplaced(int(head), removed, inserted, [this, &next] { state_ = next; });
        }
        sink_->stateChanged();
        return;
      }
    }
    // The comparison has to come before state_ is overwritten. The new state is stored even when
    // the change is not told, so value() and the next comparison start from the current one.
    const bool told = path_.isEmpty() || !sameAtFieldPath(state_, next, path_);
    state_ = next;
    if (sink_ && told) sink_->stateChanged();
  }

  // Members are destroyed in reverse order, so subscription_ goes before the state its callback
  // uses.
  S state_;
  Subscription subscription_;
};

template <class S>
std::unique_ptr<Binding> bindOrExplain(ProviderContainer& container, const ProviderOf<S>& p, QString& error) {
  // Reading a provider can throw from the constructor; QML gets a null binding and a text that
  // begins with the provider instead.
  try {
    return std::make_unique<TypedBinding<S>>(container, p);
  } catch (const std::exception& e) {
    error = QString::fromStdString(p.toString() + ": " + e.what());
  } catch (...) {
    error = QString::fromStdString(p.toString() + ": unknown failure");
  }
  return nullptr;
}

}  // namespace detail

template <class P>
void ProviderIndex::add(const P& provider) {
  using S = typename P::State;
  // The entry keeps its own copy of the provider. Adding a second provider under the same name
  // replaces the first.
  const ProviderOf<S> p = provider;
  entries_[std::string(p.name())] = IndexEntry{
      false, [p](ProviderContainer& c, const QVariant&, QString& error) { return detail::bindOrExplain(c, p, error); }};
}

template <class F>
void ProviderIndex::addFamily(const F& family) {
  using A = decltype(detail::familyArgOf(&F::operator()));
  const std::string name(family.name());
  // The family is captured by reference and used at each later bind, so it must outlive the index;
  // the name is copied.
  entries_[name] = IndexEntry{
      true, [&family, name](ProviderContainer& c, const QVariant& arg, QString& error) -> std::unique_ptr<Binding> {
        auto a = fromVariant<A>(arg);
        if (!a) {
          error = QStringLiteral("%1: the argument %2 does not fit")
                      .arg(QString::fromStdString(name), arg.toString());
          return nullptr;
        }
        return detail::bindOrExplain(c, family(std::move(*a)), error);
      }};
}

}  // namespace tarvolen::state::qml
