// The database the state's stream providers watch and its notifiers write: the application's own, unless a test
// or tool hands another one in before the first use. Watched queries become streams of the container.
#pragma once

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "app/database/app_database.h"
#include "app/state/container/stream.h"

namespace tarvolen::state {

database::AppDatabase& stateDatabase();
// Null goes back to the application's database.
void setStateDatabase(database::AppDatabase* db);

// The query's results as a stream: each result mapped by `map`, each failure an error carrying its text.
template <class T, class F>
auto queryStream(database::Query<T> query, F map) -> Stream<std::decay_t<std::invoke_result_t<F, const T&>>> {
  using Out = std::decay_t<std::invoke_result_t<F, const T&>>;
  return Stream<Out>([query = std::move(query), map = std::move(map)](typename Stream<Out>::Sink sink,
                                                                      typename Stream<Out>::ErrorSink errors) {
    auto watch = std::make_shared<database::Watch>(query.watch([sink, errors, map](const database::DbResult<T>& r) {
      if (r)
        sink(map(*r));
      else
        errors(std::make_exception_ptr(std::runtime_error(r.error().message)));
    }));
    return std::function<void()>([watch] { watch->cancel(); });
  });
}

}  // namespace tarvolen::state
