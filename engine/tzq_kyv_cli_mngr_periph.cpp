// The recorder and the executor as workers of the manager, and the
// manager's event scripts: the reception and transmission hooks, the script
// for a refused static password and the sound scripts of the connect sound,
// the hour and the informer.
#include <string>

#include "connection/tzq_kyv_logininfo.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "foundation/tzq_script_exec.h"

// ---------------------------------------------------------------- workers

// Made after the checker: the recorder goes to the protocol, which opens,
// fills and closes its recordings.
void TKyvManager::CreatePeriphWorkers() {
  ReadHourSettings();
  SetDtmfCommandTimeout(15);
  f_Writer = std::make_unique<TKyvSoundWriter>(p_CL.Recorder, p_CL.System);
  f_Proto->SetWriter(f_Writer.get());

  TKyvSoundScriptsConfig cfg;
  cfg.ExeDir = f_ExeDir;
  if (p_CL.System != nullptr) cfg.SystemTempDir = p_CL.System->TempDir;
  if (p_CL.Sounds != nullptr) {
    const TKyvSoundParameters& s = *p_CL.Sounds;
    cfg.SoundsDir = s.SoundsDir;
    cfg.Kinds[kssk_Connect] = {s.ConnectSoundExtEnabled, s.snd_ConnectSoundExtScript, s.ConnectSoundExtDir, u""};
  }
  cfg.Kinds[kssk_Hours] = {f_Hour_ExtEnabled, f_Hour_ExtScript, f_Hour_ExtDir, f_Hour_ExtTempDir};
  cfg.Kinds[kssk_Informer] = {f_Infrmr.ExtEnabled, f_Infrmr.ExtScript, f_Infrmr.ExtDir, f_Infrmr.ExtTempDir};
  // A system that starts no scripts has no executor: its sound scripts are
  // off, and the ordinary sounds play.
  if (!KyvSystemStartsScripts) {
    f_SoundScripts = std::make_unique<TKyvSoundScripts>(std::move(cfg));
    return;
  }
  f_Executor = std::make_unique<TKyvExecutorProcess>();
  f_Executor->SetConfigFileName(f_ConfigFileName);
  f_SoundScripts = std::make_unique<TKyvSoundScripts>(*f_Executor, std::move(cfg));
}

void TKyvManager::BindPeriphEvents() {
  f_Writer->SetOnRecorded([this](const std::u16string& aFileName) {
    if (!OnRecorded) return;
    f_OnRec_Fifo->PushData(aFileName);
    Wake(me_Evn_Recorder_Recorded);
  });
  f_Writer->SetOnError([this](const std::u16string& aText) { PostErrorInfo(u"RECORDER: " + aText); });
  f_Writer->SetOnExec([this](const std::u16string& aText) {
    if (f_LogExec.load()) PostInfo(u"EXEC: " + aText);
  });
  if (!f_Executor) return;
  // The output event wakes nothing: the drained playback of the ordinary
  // sound looks at the flag.
  f_Executor->SetOnOutput([this] { f_SoundScripts->MarkOutputReady(); });
  f_Executor->SetOnError([this](const std::u16string& aText) { PostErrorInfo(u"EXEC: " + aText); });
  f_Executor->SetOnExec([this](const std::u16string& aText) {
    if (f_LogExec.load()) PostInfo(u"EXEC: " + aText);
  });
}

void TKyvManager::StartPeriphWorkers() {
  f_Env->StartWorker(*f_Writer);
  if (f_Executor) f_Env->StartWorker(*f_Executor);
}

bool TKyvManager::PeriphThreadsRunning() const {
  return f_Writer->ThreadIsRunning() && (!f_Executor || f_Executor->ThreadIsRunning());
}

// The recorder finishes the file it writes: nothing recorded is lost.
void TKyvManager::AbortPeriphWorkers() {
  if (f_Writer) {
    try {
      f_Writer->ForceAbortThread();
      f_Writer->WaitFor();
    } catch (...) {
    }
  }
  if (f_Executor) {
    try {
      f_Executor->Stop();
      f_Executor->WaitFor();
    } catch (...) {
    }
  }
}

// After the protocol: it holds the recorder until it is freed.
void TKyvManager::FreePeriphWorkers() noexcept {
  try {
    f_SoundScripts.reset();
    f_Executor.reset();
  } catch (...) {
  }
  try {
    f_Writer.reset();
  } catch (...) {
  }
  try {
    TTzqLockGuard lock(f_Crit);
    f_DtmfCommands.clear();
  } catch (...) {
  }
  f_DtmfReconn = false;
}

// ---------------------------------------------------------------- scripts

void TKyvManager::PostScript(const TKyvScriptReport& aReport) {
  ::PostScriptReport(
      aReport, f_LogExec.load(), [this](const std::u16string& aText) { PostErrorInfo(aText); },
      [this](const std::u16string& aText) { PostInfo(aText); });
}

void TKyvManager::PostSoundScriptStart(TKyvSoundScriptKind aKind, const std::u16string& aExtra) {
  const std::u16string error = f_SoundScripts->Start(aKind, aExtra);
  if (!error.empty()) PostErrorInfo(error);
}

void TKyvManager::RunRxHookScript(bool aStart, const TKyvClientRec& aTalker) {
  const std::u16string script = RxTxHookScript();
  if (script.empty()) return;
  PostScript(::RunRxHookScript(script, aStart, f_ConfigFileName, aTalker));
}

void TKyvManager::RunTxHookScript(bool aStart) {
  TKyvLoginInfo* li = LoginInfo();
  const std::u16string script = RxTxHookScript();
  if (script.empty() || li == nullptr) return;
  std::u16string id;
  {
    TTzqLockGuard lock(f_Crit);
    id = f_FactClientIDU;
  }
  PostScript(::RunTxHookScript(script, aStart, f_ConfigFileName, *li, id));
}

void TKyvManager::StartConnectSoundScript() { PostSoundScriptStart(kssk_Connect); }
