// The one-shot commands of the front end.
#include <portaudio.h>

#include <algorithm>
#include <cstdio>

#include "audio/tzq_kyv_paudio_rt.h"
#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_logininfo.h"
#include "console/tzq_kyv_cli_cmds.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "console/tzq_kyv_cli_run.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_ticks.h"
#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"
#include "radio/tzq_kyv_cli_signaler.h"
#include "radio/tzq_kyv_ifc.h"
#include "radio/tzq_kyv_ifc_check.h"

namespace {
std::u16string Num(int64_t aValue) { return AsciiToText(std::to_string(aValue).c_str()); }
}  // namespace

class EKyvRunError : public Exception {
 public:
  using Exception::Exception;
};

// The interface and wires of the checkinput command.
class TKyvRunCheckInput {
 public:
  // The text is split on colons into up to six fields: interface type, device, wire, wire mode,
  // and two wire options. Each field is trimmed before use. For example, "COM : ttyu0" gives type
  // COM and device "ttyu0". It names no wire, so every input wire of the interface is watched. The
  // constructor throws before anything is opened, so a bad argument leaves no port touched.
  TKyvRunCheckInput(const std::u16string& aText, TSerialCalls* aSerialCalls) {
    std::u16string f1, f2, f3, f4, f5, f6;
    const int n = FieldCountW(aText, u':');
    ExtractFieldW(aText, u':', 1, f1);
    // Fewer than two fields, an empty type field or no second field is a format error. A text with
    // no colon at all is rejected here.
    if (n < 2 || f1.empty() || !ExtractFieldW(aText, u':', 2, f2))
      throw EKyvRunError(u"invalid command format: " + aText);
    f1 = TrimUnicode(f1);
    if (!ParseRadioIfcTypeName(f1, f_IfcType)) throw EKyvRunError(u"unknown interface type: " + f1);
    DeviceName = TrimUnicode(f2);
    // The mode stays normal when field 4 is absent. A field 4 that is present but does not parse
    // throws, even when no wire is named and the mode would go unused.
    TKyvWireInvertedMode mode = wim_NORMAL;
    if (ExtractFieldW(aText, u':', 4, f4) && !ParseWireInvertedMode(TrimUnicode(f4), mode))
      throw EKyvRunError(u"invalid wire mode: " + f4);
    if (ExtractFieldW(aText, u':', 3, f3)) WireName = TrimUnicode(f3);
    if (ExtractFieldW(aText, u':', 5, f5)) WireOpt1 = TrimUnicode(f5);
    if (ExtractFieldW(aText, u':', 6, f6)) WireOpt2 = TrimUnicode(f6);
    // The device name is passed for both name arguments. The check object takes ownership of the
    // interface by move, and later calls reach the interface only through it.
    std::unique_ptr<TKyvRadioIfc> ifc = CreateRadioIfc(f_IfcType, DeviceName, DeviceName, aSerialCalls);
    if (!ifc) throw EKyvRunError(u"Can not create the interface");
    f_Check = std::make_unique<TKyvRadioIfcInputCheck>(std::move(ifc));
    // Without a wire name, all input wires are registered, and the mode and the two options are
    // ignored.
    if (WireName.empty()) {
      f_Check->AddAllInputWires();
      return;
    }
    // A wire the interface refuses turns into an error text built from the interface's wording for
    // that code, followed by the wire name.
    const TKyvIfcWireRegisterError e = f_Check->AddInputWire(WireName, mode, WireOpt1, WireOpt2);
    if (e != iwre_OK) throw EKyvRunError(TKyvRadioIfc::WireRegisterErrorText(e) + u": " + WireName);
  }
  // Each configured output of the run is registered as one to keep off. STATIC entries are
  // labelled from 1 in the order SplitStaticList returns them, so two entries become STATIC[1] and
  // STATIC[2].
  void HoldOutputsOff(const TKyvCfgSection_Radio& aRadio) {
    f_Check->HoldOutputOff(aRadio.PTTCfg, u"PTT", ist_PTT);
    f_Check->HoldOutputOff(aRadio.LightCfg, u"LIGHT", ist_LIGHT);
    int n = 0;
    for (const std::u16string& entry : SplitStaticList(aRadio.StaticCfg))
      f_Check->HoldOutputOff(entry, u"STATIC[" + Num(++n) + u"]", ist_STATIC);
  }
  // Open and Check both take the current tick. Check receives a level and returns the text that
  // the caller logs.
  void Open() { f_Check->Open(GetTicks()); }
  void Close() { f_Check->Close(); }
  std::u16string Check(int aLevel) { return f_Check->Check(aLevel, GetTicks()); }
  TKyvRadioIfc* Ifc() const { return f_Check->Ifc(); }

  std::u16string DeviceName, WireName, WireOpt1, WireOpt2;

 private:
  // The type parsed from field 1. It never stays rit_UNKNOWN after construction, because an
  // unknown name throws.
  TKyvRadioIfcType f_IfcType = rit_UNKNOWN;
  std::unique_ptr<TKyvRadioIfcInputCheck> f_Check;
};

void TKyvRun::ShowCommands(bool aDaemon) {
  for (const std::u16string& l : CommandsHelpLines(aDaemon)) WriteLine(l);
}

void TKyvRun::ShowInterfaces() {
  WriteLine(u"Names of radio interface types and names of their wires for config:");
  // Each listed type is built with "0" as its device names only to read its wire list. A type that
  // cannot be created still prints its name, but with no wires under it.
  for (TKyvRadioIfcType t : {rit_COM, rit_VOX, rit_FILE}) {
    WriteLine(TKyvRadioIfcTypeName(t));
    std::unique_ptr<TKyvRadioIfc> ifc = CreateRadioIfc(t, u"0", u"0");
    if (!ifc) continue;
    TKyvIfcWires wires;
    ifc->GetWiresListShow(wires);
    for (const TKyvIfcWireRecord& w : wires) {
      // The read and write bits select the label. A wire with both bits is "Input/Output", and one
      // with neither is "no access".
      const bool r = (w.RWFlag & kWireCanRead) != 0, wr = (w.RWFlag & kWireCanWrite) != 0;
      WriteLine(u"  " + w.WireName + u" - " +
                (r && wr ? u"Input/Output" : r ? u"Input" : wr ? u"Output" : u"no access"));
    }
  }
}

bool TKyvRun::DownRadio() {
  // A line that cannot be registered, opened or set is reported, and the
  // command fails: the transmitter may still be keyed.
  bool ok = true;
  // Every failure is logged at once and clears ok. Because of this, the later steps still run, and
  // the final result reports whether anything went wrong.
  auto fail = [this, &ok](const std::u16string& aText) {
    ok = false;
    WLog(u"ERROR: Radio: " + aText);
  };
  TKyvSignaler s;
  s.OnDeviceInfo = [this](const std::u16string& aText) { WLog(aText); };
  s.OnDeviceError = fail;
  const TTzqTick32 tick = GetTicks();
  const TKyvCfgSection_Radio& r = p_Cfg->Radio;
  struct {
    TKyvIfcSignalType Signal;
    const std::u16string* Cfg;
    const char16_t* Name;
  } outs[] = {{ist_PTT, &r.PTTCfg, u"PTT"}, {ist_LIGHT, &r.LightCfg, u"LIGHT"}};
  // Every line is registered before any port opens: a port that serves
  // several outputs then opens once, knowing all of them, and is never
  // left with a hang-up on close that keys one it did not know yet.
  for (auto& o : outs) {
    // An empty config line means that output is not used, so it is skipped without counting as a
    // failure.
    if (o.Cfg->empty()) continue;
    try {
      std::u16string err;
      // The signaler can report a failure either by returning false with a text or by throwing.
      // Both are caught here, so one bad line does not stop the other lines from being registered.
      if (!s.RegisterSignalInterface(o.Signal, *o.Cfg, err)) fail(std::u16string(o.Name) + u": " + err);
    } catch (const std::exception& e) {
      fail(std::u16string(o.Name) + u": " + ExceptionText(e));
    }
  }
  if (!r.StaticCfg.empty()) {
    try {
      TKyvIfcErrorList errors;
      s.RegisterStaticInterfaces(r.StaticCfg, errors);
      // The error list is indexed per STATIC entry, and an empty Error means that entry succeeded.
      // Index 0 is reported as STATIC[1], matching the labels used by the checkinput command.
      for (size_t i = 0; i < errors.size(); ++i)
        if (!errors[i].Error.empty())
          fail(u"STATIC[" + Num(static_cast<int64_t>(i) + 1) + u"]: " + errors[i].Error);
    } catch (const std::exception& e) {
      fail(u"STATIC: " + ExceptionText(e));
    }
  }
  // Setting the value to false is tried for both outputs, including any skipped or failed above.
  // An exception here is reported but does not stop the remaining outputs or the statics.
  for (auto& o : outs) {
    try {
      s.SignalSetValue(o.Signal, false, tick);
    } catch (const std::exception& e) {
      fail(std::u16string(o.Name) + u": " + ExceptionText(e));
    }
  }
  try {
    s.StaticSignalSetValue(false, tick);
  } catch (const std::exception& e) {
    fail(u"STATIC: " + ExceptionText(e));
  }
  // Unregistering comes only after every value has been set. It runs whatever failed before, so no
  // registration is left behind.
  s.UnregisterAll();
  return ok;
}

// Without an audio runtime, both headings are still printed, each with an empty list.
void TKyvRun::ShowAudioDevices() {
  TDeviceNamesList in, out;
  if (f_AudioRT) {
    f_AudioRT->DevicesNamesListIn(in);
    f_AudioRT->DevicesNamesListOut(out);
  }
  WriteLine(u"[AUDIO INPUT DEVICES]");
  for (const auto& n : in) WriteLine(n);
  WriteLine(u"");
  WriteLine(u"[AUDIO OUTPUT DEVICES]");
  for (const auto& n : out) WriteLine(n);
}

// The output is meant to be pasted into a config file. A direction with no devices is left out
// entirely, and each name is written as "InDevice=" or "OutDevice=" followed by the name, in
// UTF-8.
void TKyvRun::ShowAudioDevicesConfig() {
  TDeviceNamesList in, out;
  if (f_AudioRT) {
    f_AudioRT->DevicesNamesListIn(in);
    f_AudioRT->DevicesNamesListOut(out);
  }
  const struct {
    const TDeviceNamesList& Names;
    const char16_t* Section;
    const char16_t* Key;
  } blocks[] = {{in, u"[INPUT_AUDIO_DEVICES_LIST]", u"InDevice="}, {out, u"[OUTPUT_AUDIO_DEVICES_LIST]", u"OutDevice="}};
  for (const auto& b : blocks) {
    if (b.Names.empty()) continue;
    WriteLine(u"#");
    WriteLine(u"#");
    WriteLine(b.Section);
    for (const auto& n : b.Names) WriteLineUtf8(b.Key + n);
    WriteLine(u"#");
  }
}

// Each rate is probed by opening and at once closing a one-channel, 16-bit PortAudio stream, and
// only the rates that open are listed. The buffer is rate/25 frames, which is 40 ms: 320 frames at
// 8000 and 1920 at 48000.
void TKyvRun::CheckSampleRate(const std::u16string& aInName, const std::u16string& aOutName) {
  if (!f_AudioRT) return;
  TKyvLibraryLeaksIgnored ignored;
  static const int cRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 36000, 44100, 48000};
  for (bool input : {true, false}) {
    const std::u16string& name = input ? aInName : aOutName;
    if (name.empty()) continue;
    // A negative index means the name was not found. That direction is reported and skipped, and
    // the other direction is still checked.
    const int32_t dev = input ? f_AudioRT->DeviceIndexIn(name) : f_AudioRT->DeviceIndexOut(name);
    if (dev < 0) {
      WriteLine((input ? u"ERROR: Input audio device not found: " : u"ERROR: Output audio device not found: ") + name);
      continue;
    }
    WriteLine((input ? u"Input sample rates for: " : u"Output sample rates for: ") + name);
    const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
    PaStreamParameters p;
    // The device's low input latency is used for either direction, falling back to 0.04 s when the
    // device info is null.
    Pa_tzq_PopulateStreamParameters(&p, dev, 1, paInt16, info != nullptr ? info->defaultLowInputLatency : 0.04,
                                    nullptr);
    for (int rate : cRates) {
      PaStream* stream = nullptr;
      // StreamBegin and StreamEnd enclose every attempt. StreamEnd runs before a failed rate is
      // skipped, so a refused rate never leaves the pair unbalanced.
      f_AudioRT->StreamBegin();
      const PaError e = Pa_OpenStream(&stream, input ? &p : nullptr, input ? nullptr : &p, rate,
                                      static_cast<unsigned long>(rate / 25), paNoFlag, nullptr, nullptr);
      if (e == paNoError) Pa_CloseStream(stream);
      f_AudioRT->StreamEnd();
      if (e != paNoError) continue;
      char buf[16];
      // " %5d" right-aligns the rate after a leading blank, so 8000 prints as "  8000" and 48000
      // as " 48000".
      std::snprintf(buf, sizeof buf, " %5d", rate);
      WriteLine(AsciiToText(buf));
    }
  }
}

void TKyvRun::CheckInput(const std::u16string& aValue) {
  // The check object lives on this stack frame, and the step installed below captures it by
  // reference. The step must therefore be cleared before this function returns, which is why the
  // clear comes before Close.
  TKyvRunCheckInput check(aValue, SerialCalls);
  // The outputs that the run would drive on this port stay off: opening and
  // closing a port moves its modem lines.
  check.HoldOutputsOff(p_Cfg->Radio);
  check.Ifc()->SetOnError([this](const std::u16string& aText) { WLog(u"ERROR: " + aText); });
  check.Ifc()->SetOnInfo([this](const std::u16string& aText) { WLog(aText); });
  TKyvManager* m = f_Kyv.get();
  // Each capture step checks the inputs against the manager's current peak level, or 0 without a
  // manager. An exception is logged inside the step, so it does not leave the step.
  f_CaptureLevelStep = [this, m, &check] {
    try {
      WLog(check.Check(m != nullptr ? m->SoundMax() : 0));
    } catch (const std::exception& e) {
      WLog(u"ERROR: " + ExceptionText(e));
    }
  };
  check.Open();
  WaitForManager();
  f_CaptureLevelStep = nullptr;
  check.Close();
}

// The width is stored even when there is no manager. In that case nothing else happens and no
// meter runs.
void TKyvRun::CheckAudioLevel(int32_t aWidth, int32_t aMeterMode) {
  (void)aMeterMode;  // the meter mode reaches the engine through [Audio] before it is built
  f_LevelWidth = aWidth;
  if (!f_Kyv) return;
  TKyvManager* m = f_Kyv.get();
  f_CaptureLevelStep = [this, m] {
    // The bar length is level × width / 32768, rounded and clamped to 0..width. For example, with
    // width 50 and level 16384, (819200+16384)/32768 = 25 marks; level 32767 gives 50.
    const int32_t level = m->SoundMax();
    // In 64 bits: no width may make the product wrap.
    const int32_t n = static_cast<int32_t>(
        std::clamp<int64_t>((static_cast<int64_t>(level) * f_LevelWidth + 16384) / 32768, 0, f_LevelWidth));
    char head[32];
    std::snprintf(head, sizeof head, "%7d  |", static_cast<int>(level));
    // The level is right-aligned in 7 columns, and the bar is padded with blanks to the full
    // width. The closing "|" therefore always stands in the same column.
    WriteLine(AsciiToText(head) + std::u16string(n, u'X') + std::u16string(f_LevelWidth - n, u' ') + u"|");
  };
  WaitForManager();
  f_CaptureLevelStep = nullptr;
  f_Kyv->SetRadioModeWithoutThread(false);
}

namespace {
std::u16string ManagerText(const TSection_Manager& aM) {
  // The manager address and port are joined by JoinHostPort, with the port number written as
  // decimal text.
  return JoinHostPort(aM.mng_ManagerAddress, AsciiToText(std::to_string(aM.ManagerPort).c_str()));
}
}  // namespace

// The server line is written only when it is non-empty. The static-password request passes an
// empty one, because that request goes only to the manager.
void TKyvRun::WriteAccountLines(const std::u16string& aHead, const std::u16string& aServerLine) {
  const TKyvAccount& a = p_Cfg->Auth;
  WriteLine(aHead);
  WriteLine(u"CallsignOpname: " + AccountCallsignOpname(a));
  WriteLine(u"EMail: " + a.EMailAddress);
  WriteLine(u"BandChannel: " + AccountBandChannelText(a));
  WriteLine(u"Description: " + a.Description);
  WriteLine(u"Country: " + a.Country);
  WriteLine(u"CityCityPart: " + AccountCityCityPart(a));
  if (!aServerLine.empty()) WriteLine(aServerLine);
  WriteLine(u"Manager: " + ManagerText(p_Cfg->Manager));
}

void TKyvRun::RunGetStaticPassword() {
  const TKyvAccount& a = p_Cfg->Auth;
  WriteAccountLines(u"Getting new static password for:", u"");
  if (!f_Kyv) return;
  // With this flag set, the manager's result handlers store a halt code and stop the wait. Without
  // a manager, only the account lines are printed.
  f_ManagerErrorDoesStop = true;
  f_Kyv->SysmanOnce.store(true);
  f_Kyv->GetNewStaticPassword(a);
  WaitForManager();
  EndManagerRequest();
}

void TKyvRun::RunGetDynamicPassword() {
  const TKyvAccount& a = p_Cfg->Auth;
  const TKyvServerParametersWork& w = p_Cfg->Server.Work;
  WriteAccountLines(u"Getting new dynamic password for:",
                    u"Server: " + JoinHostPort(w.spw_ServerAddress, AsciiToText(std::to_string(w.ServerPort).c_str())));
  if (!f_Kyv) return;
  // The login info lives on this stack frame, and the manager receives its address. It is cleared
  // only after the wait and the end of the request, so the manager is never left holding it.
  TKyvLoginInfo login(a);
  std::u16string forServer, newest;
  // The stored passwords are preloaded: one saved for this server, and the newest one for the
  // e-mail address.
  FindStoredDynamicPasswords(a.EMailAddress, w.spw_ServerAddress, forServer, newest);
  login.SetPassDynEMail(newest);
  login.SetPassDynServ(forServer);
  f_Kyv->SetLoginInfo(&login);
  f_ManagerErrorDoesStop = true;
  f_Kyv->SysmanOnce.store(true);
  f_Kyv->GetNewDynamicPassword(a, w.spw_ServerAddress, w.ServerPort);
  WaitForManager();
  EndManagerRequest();
  f_Kyv->SetLoginInfo(nullptr);
}
