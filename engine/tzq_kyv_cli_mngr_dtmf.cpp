// DTMF commands keyed at the radio: the manager collects the tones of one
// entry, matches the command list by the end of the entry, and changes the
// network or the server once the sound that is playing has ended.
#include <cerrno>
#include <string>

#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_script_exec.h"

// ---------------------------------------------------------------- settings

void TKyvManager::SetDtmfCommandsText(const std::u16string& aText) {
  TKyvCLIDtmfCommands list = ParseDtmfCommandsText(aText);
  TTzqLockGuard lock(f_Crit);
  f_DtmfCommands = std::move(list);
}

TKyvCLIDtmfCommands TKyvManager::DtmfCommands() const {
  TTzqLockGuard lock(f_Crit);
  return f_DtmfCommands;
}

void TKyvManager::SetDtmfCommandTimeout(int32_t aSeconds) {
  const int32_t s = ClampDtmfCommandTimeout(aSeconds);
  f_DtmfCommandTimeout.store(s);
  f_DtmfCommandTimeoutTicks.store(static_cast<TTzqTick32>(s) * 1000);
}

// ---------------------------------------------------------------- the pass

void TKyvManager::RoadDtmfTimeout() {
  if (f_DtmfEntryActive && f_IterTick - f_DtmfEntryTick >= f_DtmfCommandTimeoutTicks.load()) EndDtmfEntry();
}

void TKyvManager::RoadDtmf() {
  if (!Take(me_Evn_Audio_DTMF) || f_Audio == nullptr) return;
  char tone = 0;
  while (f_Audio->GetDtmfTone(tone)) HandleDtmfTone(tone);
}

void TKyvManager::EndDtmfEntry() {
  f_DtmfEntryActive = false;
  f_DtmfEntryDigits.clear();
}

void TKyvManager::HandleDtmfTone(char aTone) {
  if (f_LogDtmfTones) {
    f_OnInfo_Fifo->PushData(u"DTMF tone: " + std::u16string(1, static_cast<char16_t>(static_cast<unsigned char>(aTone))));
    SetForThisPass(me_Int_ShowInfo);
  }
  if (!f_DtmfEntryActive) {
    f_DtmfEntryActive = true;
    f_DtmfEntryTick = f_IterTick;
    f_DtmfEntryDigits.clear();
  }
  f_DtmfEntryDigits += aTone;
  const TKyvCLIDtmfCommands commands = DtmfCommands();
  const TKyvCLIDtmfCommand* c = MatchDtmfCommand(commands, f_DtmfEntryDigits);
  if (c == nullptr) return;
  if (f_LogDtmfCommands) {
    f_OnInfo_Fifo->PushData(u"DTMF command: " + DtmfCommandText(*c));
    SetForThisPass(me_Int_ShowInfo);
  }
  EndDtmfEntry();
  switch (c->dc_Code) {
    case kcdc_Network: {
      f_Proto->RxDisable();
      TKyvServer* server = Server();
      f_DtmfReconn = true;
      f_DtmfReconnCmd = kcdc_Network;
      f_DtmfReconnServer = server != nullptr ? server->MainServerAddress() : std::u16string();
      f_DtmfReconnPort = server != nullptr ? server->MainServerPort() : 0;
      f_DtmfReconnNetwork = c->dc_NetworkName;
      break;
    }
    case kcdc_Connect:
      f_Proto->RxDisable();
      f_DtmfReconn = true;
      f_DtmfReconnCmd = kcdc_Connect;
      f_DtmfReconnServer = c->dc_Server;
      f_DtmfReconnPort = c->dc_Port;
      f_DtmfReconnNetwork = c->dc_NetworkName;
      break;
    case kcdc_Exec:
      RunDtmfExec(*c);
      break;
    case kcdc_Reset:
      break;
  }
}

// The script gets the digits and the configuration file name; it runs
// without the manager waiting for it. A system that starts no scripts does
// nothing more for the command.
void TKyvManager::RunDtmfExec(const TKyvCLIDtmfCommand& aCommand) {
  if (!KyvSystemStartsScripts) return;
  const std::u16string digits = AsciiToText(aCommand.dc_DtmfText.c_str());
  const std::u16string line =
      QuoteExecArg(aCommand.dc_Script) + u" " + QuoteExecArg(digits) + u" " + QuoteExecArg(f_ConfigFileName);
  if (ExecScript(aCommand.dc_Script, {digits, f_ConfigFileName}) != 0) {
    const int code = errno;  // why the script could not be started
    f_OnInfo_Fifo->PushData(u"ERROR: DTMF exec: " +
                            FormatExecuteErrorText(code, FromSystemTextHook(ToSystemTextHook(line))));
    SetForThisPass(me_Int_ShowInfo);
  } else if (f_LogExec.load()) {
    f_OnInfo_Fifo->PushData(u"DTMF exec: " + line);
    SetForThisPass(me_Int_ShowInfo);
  }
}

void TKyvManager::ApplyDtmfReconnect() {
  if (!f_DtmfReconn) return;
  f_DtmfReconn = false;
  SwitchServer(f_DtmfReconnServer, f_DtmfReconnPort, f_DtmfReconnNetwork);
}

// A change waits for the end of what runs: a control sound, a reception, a
// transmission, a carrier whose fall plays one. Keyed with none of them (the
// decoder also hears tones without a carrier), nothing would ever end, and
// the gateway would stay with its reception off: the change is made now.
void TKyvManager::RoadDtmfReconnect() {
  if (!f_DtmfReconn) return;
  if (f_Sound_Mode.load() != msm_Normal || StateHas(msf_Busy)) return;
  if (f_CarrierDetected.load() || f_CarrierCatchFlag) return;
  ApplyDtmfReconnect();
}

// The front end's thread only raises the request: the link's network name
// is read by the manager thread when it picks the server.
void TKyvManager::DtmfReset() { Wake(me_Int_DtmfReset); }

// Back to the configured network, the way a DTMF network change is made:
// leave the server and log in again after the reconnect pause.
void TKyvManager::HandleDtmfReset() {
  std::u16string network;
  {
    TTzqLockGuard lock(f_Crit);
    network = f_ConfigNetworkName;
  }
  f_Attr->attr_NetworkName = network;
  LeaveServer();
  StartReconnectPause();
}
