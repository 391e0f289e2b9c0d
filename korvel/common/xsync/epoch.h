// Epoch-based memory reclamation for lock-free readers. A reader pins the current epoch for the span of a
// Guard; memory unlinked by a writer is handed to Retire and freed only once every thread that could still
// hold a pointer to it has left its guard (two epoch advances later). Guards nest.
#pragma once

#include <atomic>
#include <cstdint>

namespace korvel::xsync::epoch {

using Deleter = void (*)(void*);

namespace detail {
struct Record;
Record* Self();
void Enter(Record* r);
void Leave(Record* r);
}  // namespace detail

class Guard {
 public:
  Guard() : r_(detail::Self()) { detail::Enter(r_); }
  ~Guard() { detail::Leave(r_); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  detail::Record* r_;
};

// Frees p with del once no guard that began before this call is still open. Safe inside or outside a guard;
// del may itself call Retire.
void Retire(void* p, Deleter del);

template <class T>
void RetireDelete(T* p) {
  Retire(p, [](void* q) { delete static_cast<T*>(q); });
}

// Frees everything that can be freed now; waits for nothing. For tests and shutdown paths.
void Collect();

}  // namespace korvel::xsync::epoch
