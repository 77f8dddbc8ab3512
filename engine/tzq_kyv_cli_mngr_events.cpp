// Events to the front end. The manager thread raises them only when a
// handler is bound, through Synchronize, and the handler runs on the main
// thread while the manager thread waits; arguments are read from the
// manager's fields at that moment.
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_mngr.h"

void TKyvManager::ShowInfo() {
  if (OnInfo)
    RaiseNotify(OnInfo);
  else
    f_OnInfo_Fifo->Clear();
}

void TKyvManager::PushInfoAndShow(const std::u16string& aText) {
  if (!OnInfo) return;
  f_OnInfo_Fifo->PushData(aText);
  RaiseNotify(OnInfo);
}

void TKyvManager::PostWarning(const std::u16string& aText) { PushInfoAndShow(u"WARNING: " + aText); }

void TKyvManager::RaiseBackupModeChanged(bool aMode) {
  Raise(OnBackupModeChanged, [&] { OnBackupModeChanged(aMode); });
}

// The front end loads the dynamic passwords stored for the account's e-mail
// and the server into the login record.
void TKyvManager::RaiseReadDynPass() {
  TKyvLoginInfo* li = LoginInfo();
  if (li == nullptr) return;
  const std::u16string server = f_Proto->ServerAddress();
  Raise(OnReadDynPass, [&] { OnReadDynPass(li->li_EMailAddress(), server, li); });
}

// One line per failed pass; a failing info handler cannot start a loop of
// error lines.
void TKyvManager::ReportLoopError(const std::u16string& aText) {
  try {
    PushInfoAndShow(u"ERROR: Kyv main loop: " + aText);
  } catch (...) {
  }
}

bool TKyvManager::GetInfo(std::u16string& aText) {
  return f_OnInfo_Fifo != nullptr && f_OnInfo_Fifo->PullData(aText);
}

bool TKyvManager::GetRecorded(std::u16string& aText) {
  return f_OnRec_Fifo != nullptr && f_OnRec_Fifo->PullData(aText);
}
