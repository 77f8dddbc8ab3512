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
// and the server into the login record. A store that cannot be read (a
// folder where the file should be, a file of another user) costs only what
// it holds: the login goes on as if no password were stored for the
// account, with the static password or through the system manager. Read
// again at every attempt, it is reported as repeated failures are.
void TKyvManager::RaiseReadDynPass() {
  TKyvLoginInfo* li = LoginInfo();
  if (li == nullptr) return;
  const std::u16string server = f_Proto->ServerAddress();
  try {
    Raise(OnReadDynPass, [&] { OnReadDynPass(li->li_EMailAddress(), server, li); });
  } catch (const std::exception& e) {
    li->SetPassDynEMail(u"");
    li->SetPassDynServ(u"");
    ReportRepeated(u"ERROR: dynamic passwords: " + ErrorText(e));
  }
}

// A failing info handler cannot start a loop of error lines.
void TKyvManager::ReportLoopError(const std::u16string& aText) {
  try {
    ReportRepeated(u"ERROR: Kyv main loop: " + aText);
  } catch (...) {
  }
}

void TKyvManager::ReportRepeated(const std::u16string& aLine) {
  f_ErrorLog.Failure(aLine, f_Env->Ticks(), [this](const std::u16string& aText) { PushInfoAndShow(aText); });
}

void TKyvManager::ReportRepeatsEnded() {
  f_ErrorLog.Success(f_IterTick, [this](const std::u16string& aText) { PushInfoAndShow(aText); });
}

std::u16string TKyvManager::ErrorText(const std::exception& aError) {
  if (auto* e = dynamic_cast<const Exception*>(&aError)) return e->Message();
  return AsciiToText(aError.what());
}

bool TKyvManager::GetInfo(std::u16string& aText) {
  return f_OnInfo_Fifo != nullptr && f_OnInfo_Fifo->PullData(aText);
}

bool TKyvManager::GetRecorded(std::u16string& aText) {
  return f_OnRec_Fifo != nullptr && f_OnRec_Fifo->PullData(aText);
}
