// The places where the transmit, receive and sound roads hand over to the
// DTMF commands. Until those exist there is no entry to end and no
// reconnect to apply; the DTMF unit replaces this file.
#include "engine/tzq_kyv_cli_mngr.h"

void TKyvManager::RoadDtmfReconnect() {}
void TKyvManager::RoadDtmfTxRequest() {}
