// Moving a list model's rows to a new list the way views redraw least: what stays keeps its row and changes in
// place; only the difference in length is inserted or removed. Never a reset.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <vector>

namespace tarvolen::ui_kit {

// `rows` becomes `next`. The common head and tail (rows `same` as each other) and, between them, the rows up to
// the shorter count are handed to `change(i, row)` (i counted in `rows` before any insertion or removal); the rest
// of the middle is inserted or removed inside `announce(inserting, first, last, apply)`, which must call `apply`
// between the model's begin and end calls.
template <class Row, class Same, class Change, class Announce>
void spliceRows(std::vector<Row>& rows, std::vector<Row> next, Same same, Change change, Announce announce) {
  const std::size_t oldSize = rows.size(), newSize = next.size();
  std::size_t head = 0;
  while (head < oldSize && head < newSize && same(rows[head], next[head])) ++head;
  std::size_t tail = 0;
  while (tail < oldSize - head && tail < newSize - head && same(rows[oldSize - 1 - tail], next[newSize - 1 - tail]))
    ++tail;
  for (std::size_t i = 0; i < head; ++i) change(i, std::move(next[i]));
  for (std::size_t k = 0; k < tail; ++k) change(oldSize - 1 - k, std::move(next[newSize - 1 - k]));
  const std::size_t oldMid = oldSize - head - tail, newMid = newSize - head - tail;
  const std::size_t common = oldMid < newMid ? oldMid : newMid;
  for (std::size_t k = 0; k < common; ++k) change(head + k, std::move(next[head + k]));
  const auto at = [](std::size_t i) { return static_cast<std::ptrdiff_t>(i); };
  if (newMid > oldMid) {
    const std::size_t first = head + common, last = head + newMid - 1;
    announce(true, static_cast<int>(first), static_cast<int>(last), std::function<void()>([&] {
               rows.insert(rows.begin() + at(first), std::make_move_iterator(next.begin() + at(first)),
                           std::make_move_iterator(next.begin() + at(last + 1)));
             }));
  } else if (oldMid > newMid) {
    const std::size_t first = head + common, last = head + oldMid - 1;
    announce(false, static_cast<int>(first), static_cast<int>(last),
             std::function<void()>([&] { rows.erase(rows.begin() + at(first), rows.begin() + at(last + 1)); }));
  }
}

}  // namespace tarvolen::ui_kit
