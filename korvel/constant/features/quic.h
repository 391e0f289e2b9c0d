// Process-wide switches of the QUIC transport, set from the configuration's experimental block. Flags in the
// kernel rather than environment variables: writing the environment races every thread that reads it.
#pragma once

namespace korvel::features {

// Off at start.
void SetQUICDisableGSO(bool on);
bool QUICDisableGSO();
void SetQUICDisableECN(bool on);
bool QUICDisableECN();

}  // namespace korvel::features
