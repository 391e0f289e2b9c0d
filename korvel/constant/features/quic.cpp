/*
 * Keeps two independent process-wide flags in atomics, so one thread may set a flag while others
 * read it.
 */
#include "korvel/constant/features/quic.h"

#include <atomic>

namespace korvel::features {
namespace {
std::atomic<bool> disableGSO{false};
std::atomic<bool> disableECN{false};
}  // namespace

void SetQUICDisableGSO(bool on) { disableGSO.store(on); }
bool QUICDisableGSO() { return disableGSO.load(); }
void SetQUICDisableECN(bool on) { disableECN.store(on); }
bool QUICDisableECN() { return disableECN.load(); }

}  // namespace korvel::features
