#include "console/tzq_kyv_cli_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>

#if defined(KYV_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "audio/tzq_kyv_paudio_rt.h"
#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_const.h"
#include "common/tzq_kyv_types.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "connection/tzq_kyv_snps.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_date.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_thread.h"
#include "radio/tzq_kyv_ifc.h"

// ---- TKyvTextOut

struct TKyvTextOut::TSink {
  int Fd = -1;
  bool Own = false;
  // A descriptor of our own on the same terminal that never blocks, written
  // through instead of Fd; -1 when there is none.
  int WriteFd = -1;
  // The bytes handed to one write at a time.
  size_t Step = 0;
  // The output was left inside a line by a write that failed or was cut.
  bool InsideLine = false;
  std::atomic<int> WriteError{0};
  // The bytes written so far: it moves as long as the output does.
  std::atomic<uint64_t> Written{0};
  // Fd is changed under it, and looked at from the end of a run.
  TTzqMutex FdLock;

  // Takes aFd as the output (closing the one before when it was ours).
  void Take(int aFd, bool aOwn, bool aInsideLine);
  // What the output's other side has not read yet; -1 when unknown.
  int64_t Held();
};

struct TKyvTextOut::TWriter {
  struct TEntry {
    std::string Bytes;
    // Lines lost before these bytes, said before them.
    uint64_t LostBefore = 0;
    // A reopened output, taken behind what was flushed before it.
    bool Switch = false;
    int Fd = -1;
    bool InsideLine = false;
    // The memory it holds, as counted against the bound.
    size_t Memory = 0;
    // Larger than the bound alone.
    bool Oversize = false;
  };
  // The writer thread's alone while it runs; the caller's before it starts.
  TSink Sink;
  TLostLinesLine LostLinesLine;
  // The caller's thread only: the writer thread was started and not left.
  bool Running = false;
  TTzqMutex Lock;
  std::condition_variable Work, Idle;
  std::deque<TEntry> Queue GUARDED_BY(Lock);
  // The memory of the entries queued and of the one being written.
  size_t HeldMemory GUARDED_BY(Lock) = 0;
  // The memory of the one entry held that is larger than the bound; 0 when
  // none is.
  size_t OversizeMemory GUARDED_BY(Lock) = 0;
  // Lines lost behind the last queued entry.
  uint64_t LostTail GUARDED_BY(Lock) = 0;
  bool Busy GUARDED_BY(Lock) = false;
  bool End GUARDED_BY(Lock) = false;

  bool IdleLocked() REQUIRES(Lock) { return Queue.empty() && LostTail == 0 && !Busy; }
  void Release(const TEntry& aEntry) REQUIRES(Lock) {
    HeldMemory -= aEntry.Memory;
    if (aEntry.Oversize) OversizeMemory = 0;
  }
  void Loop();
};

namespace {
// What a write to the output takes at once: a pipe or terminal that moves
// shows it within this much, whatever a flush holds.
constexpr size_t cWriteStep = 4096;

// The lines of a flush, a last one without its line end counted too.
uint64_t LinesIn(const std::string& aBytes) {
  uint64_t n = 0;
  for (char c : aBytes) n += c == '\n';
  return n + (!aBytes.empty() && aBytes.back() != '\n');
}

// What keeping aBytes in the queue costs: the entry, and the string's own
// block on the heap with the allocator's header, when it has one.
template <class TEntry>
size_t MemoryOf(const std::string& aBytes) {
  static const size_t kInPlace = std::string().capacity();
  constexpr size_t cHeapBlockHeader = 16;
  return sizeof(TEntry) + (aBytes.capacity() > kInPlace ? aBytes.capacity() + cHeapBlockHeader : 0);
}
}  // namespace

void TKyvTextOut::TSink::Take(int aFd, bool aOwn, bool aInsideLine) {
  TTzqLockGuard lock(FdLock);
  if (WriteFd >= 0) CloseRaw(WriteFd);
  if (Own && Fd >= 0) CloseRaw(Fd);
  Fd = aFd;
  Own = aOwn;
  InsideLine = aInsideLine;
  Step = 0;
  WriteFd = aFd >= 0 ? TerminalWriteFd(aFd, Step) : -1;
}

int64_t TKyvTextOut::TSink::Held() {
  TTzqLockGuard lock(FdLock);
  return Fd >= 0 ? HeldBytes(Fd) : -1;
}

TKyvTextOut::TKyvTextOut(int aFd) : f_Writer(std::make_shared<TWriter>()) { f_Writer->Sink.Fd = aFd; }

TKyvTextOut::~TKyvTextOut() { Close(); }

int TKyvTextOut::WriteError() const { return f_Writer->Sink.WriteError.load(); }

int TKyvTextOut::WriteAll(int aFd, const std::string& aBytes) {
  TSink sink;
  sink.Fd = aFd;
  WriteOut(sink, aBytes);
  return sink.WriteError.load();
}

void TKyvTextOut::WriteOut(TSink& aSink, const std::string& aBytes) {
  if (aSink.Fd < 0 || aBytes.empty()) return;
  std::string behindCut;
  const std::string* bytes = &aBytes;
  if (aSink.InsideLine) {
    behindCut = '\n' + aBytes;
    bytes = &behindCut;
  }
  const int fd = aSink.WriteFd >= 0 ? aSink.WriteFd : aSink.Fd;
  const size_t stepSize = aSink.Step > 0 ? aSink.Step : cWriteStep;
  size_t done = 0;
  while (done < bytes->size()) {
    const size_t step = std::min(bytes->size() - done, stepSize);
    int error = 0;
    const size_t n = WriteRaw(fd, bytes->data() + done, step, error, &aSink.Written);
    done += n;
    if (n < step) {
      int none = 0;
      aSink.WriteError.compare_exchange_strong(none, error != 0 ? error : CrtErrorCode(EIO));
      break;
    }
  }
  // Only a write that stopped short leaves a line open that the next must
  // not go on: output that ends without a line end by design (a prompt, a
  // meter) is written whole and goes on as it is.
  if (done >= bytes->size())
    aSink.InsideLine = false;
  else if (done > 0)
    aSink.InsideLine = (*bytes)[done - 1] != '\n';
}

void TKyvTextOut::TWriter::Loop() {
  for (;;) {
    TEntry e;
    {
      TTzqUniqueLock lock(Lock);
      lock.Wait(Work, [this]() NO_THREAD_SAFETY_ANALYSIS { return !Queue.empty() || LostTail > 0 || End; });
      if (!Queue.empty()) {
        // Its memory stays counted until it is written.
        e = std::move(Queue.front());
        Queue.pop_front();
      } else if (LostTail > 0) {
        // The output took all that was before the loss: it moves again.
        e.LostBefore = LostTail;
        LostTail = 0;
      } else {
        break;
      }
      Busy = true;
    }
    if (e.Switch) Sink.Take(e.Fd, true, e.InsideLine);
    if (e.LostBefore > 0) {
      std::string line;
      try {
        line = LostLinesLine(e.LostBefore);
      } catch (const std::exception&) {
        line = std::to_string(e.LostBefore) + " log lines were lost while the output was blocked";
      }
      WriteOut(Sink, line + '\n');
    }
    WriteOut(Sink, e.Bytes);
    {
      TTzqLockGuard lock(Lock);
      Release(e);
      Busy = false;
    }
    Idle.notify_all();
  }
  Sink.Take(-1, false, false);
  Idle.notify_all();
}

void TKyvTextOut::Flush() {
  if (f_Buf.empty()) return;
  TWriter& w = *f_Writer;
  if (!w.Running) {
    WriteOut(w.Sink, f_Buf);
    f_Buf.clear();
    return;
  }
  // A line is kept in as little memory as it takes.
  if (f_Buf.capacity() > f_Buf.size() + f_Buf.size() / 8 + 32) f_Buf.shrink_to_fit();
  const size_t memory = MemoryOf<TWriter::TEntry>(f_Buf);
  {
    TTzqLockGuard lock(w.Lock);
    // The bound, and beside it one flush larger than the bound alone (a
    // long list: taken whole while the output moves), when the writer holds
    // no other such.
    const bool oversize = memory > cQueueBound;
    const size_t allowed = cQueueBound + (oversize && w.OversizeMemory == 0 ? memory : w.OversizeMemory);
    if (w.HeldMemory + memory > allowed) {
      // The output does not take what it is given: whole lines are lost,
      // counted, and nothing else waits for it.
      w.LostTail += LinesIn(f_Buf);
      f_Buf.clear();
      return;
    }
    w.HeldMemory += memory;
    if (oversize) w.OversizeMemory = memory;
    TWriter::TEntry e;
    e.Bytes = std::move(f_Buf);
    e.Memory = memory;
    e.Oversize = oversize;
    e.LostBefore = w.LostTail;
    w.LostTail = 0;
    w.Queue.push_back(std::move(e));
  }
  f_Buf.clear();
  w.Work.notify_one();
}

void TKyvTextOut::StartWriter(TLostLinesLine aLostLinesLine) {
  TWriter& w = *f_Writer;
  if (w.Running) return;
  Flush();
  w.LostLinesLine = std::move(aLostLinesLine);
  {
    // A log opened by name has its own already; standard output gets it here.
    TTzqLockGuard lock(w.Sink.FdLock);
    if (w.Sink.WriteFd < 0 && w.Sink.Fd >= 0) w.Sink.WriteFd = TerminalWriteFd(w.Sink.Fd, w.Sink.Step);
  }
  try {
    f_Thread = std::thread([writer = f_Writer] { writer->Loop(); });
    w.Running = true;
  } catch (const std::exception&) {
    // No thread to spare: the output is written as before, by its caller.
  }
}

bool TKyvTextOut::Settle(int32_t aStallMs) {
  Flush();
  TWriter& w = *f_Writer;
  if (!w.Running) return true;
  // The output moves while we write to it, and while its other side reads
  // what it holds: a pipe read at 960 B/s takes a whole write of ours only
  // every few seconds, but what it holds goes down all the time.
  auto progress = [&w] { return std::make_pair(w.Sink.Written.load(), w.Sink.Held()); };
  auto seen = progress();
  auto moved = std::chrono::steady_clock::now();
  for (;;) {
    {
      TTzqUniqueLock lock(w.Lock);
      if (lock.WaitFor(w.Idle, std::chrono::milliseconds(50),
                       [&w]() NO_THREAD_SAFETY_ANALYSIS { return w.IdleLocked(); }))
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto p = progress();
    if (p != seen) {
      seen = p;
      moved = now;
    } else if (now - moved >= std::chrono::milliseconds(aStallMs)) {
      return false;
    }
  }
}

void TKyvTextOut::Close() {
  TWriter& w = *f_Writer;
  if (!w.Running) {
    Flush();
    w.Sink.Take(-1, false, false);
    f_Own = false;
    return;
  }
  const bool settled = Settle();
  {
    TTzqLockGuard lock(w.Lock);
    if (!settled) {
      // The output stopped moving at the end: what it did not take is lost,
      // and the writer says how much should it move before the process ends.
      for (const TWriter::TEntry& e : w.Queue) {
        w.LostTail += e.LostBefore + LinesIn(e.Bytes);
        if (e.Switch) CloseRaw(e.Fd);
        w.Release(e);
      }
      w.Queue.clear();
    }
    w.End = true;
  }
  w.Work.notify_one();
  w.Running = false;
  f_Own = false;
  if (settled) {
    f_Thread.join();
    return;
  }
  // The writer is left in its write with the state it holds; this object
  // goes on with an output of none.
  f_Thread.detach();
  const int error = w.Sink.WriteError.load();
  f_Writer = std::make_shared<TWriter>();
  f_Writer->Sink.WriteError.store(error);
}

void TKyvTextOut::Adopt(int aFd) {
  const bool inside = EndsInsideLine(aFd);
  Flush();
  TWriter& w = *f_Writer;
  if (w.Running) {
    {
      TTzqLockGuard lock(w.Lock);
      TWriter::TEntry e;
      e.Switch = true;
      e.Fd = aFd;
      e.InsideLine = inside;
      w.Queue.push_back(std::move(e));
    }
    w.Work.notify_one();
  } else {
    w.Sink.Take(aFd, true, inside);
  }
  f_Own = true;
}

int TKyvTextOut::Reopen() {
  if (!f_Own) return 0;
  const std::u16string name = f_Name;
  return OpenAppendOrCreate(name);
}

// ---- helpers

TKyvLibraryLeaksIgnored::TKyvLibraryLeaksIgnored() {
#if defined(KYV_ASAN)
  __lsan_disable();
#endif
}

TKyvLibraryLeaksIgnored::~TKyvLibraryLeaksIgnored() {
#if defined(KYV_ASAN)
  __lsan_enable();
#endif
}

std::u16string ExceptionText(const std::exception& aError) {
  if (const auto* e = dynamic_cast<const Exception*>(&aError)) return e->Message();
  const std::string w = aError.what();
  return Utf8BufToUnicode(w.data(), static_cast<int>(w.size()));
}

namespace {
// Characters that end a line or start a terminal's control sequence: the C0
// and C1 controls (U+009B is a one-character CSI), DEL and the Unicode line
// and paragraph separators.
bool IsLineControl(char16_t c) { return c < 32 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }
}  // namespace

std::u16string EscapeForeign(const std::u16string& aText) {
  // A backslash stays as it is: only what could break a line is escaped.
  bool any = false;
  for (char16_t c : aText) any = any || IsLineControl(c);
  if (!any) return aText;
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string r;
  for (char16_t c : aText) {
    if (IsLineControl(c)) {
      r += u"\\x";
      for (int shift = 12; shift >= 0; shift -= 4) r += kHex[(c >> shift) & 0xF];
    } else {
      r += c;
    }
  }
  return r;
}

void ParseAudioLevelValue(const std::u16string& aValue, int32_t& aWidth, int32_t& aMeterMode) {
  aMeterMode = 0;
  const size_t slash = aValue.find(u'/');
  if (!TryStrToIntW(aValue.substr(0, slash), aWidth) || aWidth < 1) aWidth = 66;
  if (slash != std::u16string::npos && !TryStrToIntW(aValue.substr(slash + 1), aMeterMode)) aMeterMode = 0;
  if (aWidth > cAudioLevelMaxWidth) aWidth = cAudioLevelMaxWidth;
}

// ---- construction

TKyvRun::TKyvRun(TKyvSetupData* pCfg, TKyvTextOut* pOut, bool aDebugMode)
    : p_Out(pOut), p_Cfg(pCfg), f_DebugMode(aDebugMode) {
  LinkSetupData(*p_Cfg, f_CfgLinker);
  // The manager takes its [Manager] values and the visible status to log in
  // with from the linker.
  f_CfgLinker.Manager = &p_Cfg->Manager;
  f_Startup.VisibleStatus = p_Cfg->Server.Conn.VisibleStatus;
  f_CfgLinker.Startup = &f_Startup;
}

TKyvRun::TKyvRun(int32_t aKyvFlags, TKyvSetupData* pCfg, const std::u16string& aConfigFileName, TKyvTextOut* pOut,
                 bool aDebugMode, bool aCaptureLevels)
    : TKyvRun(pCfg, pOut, aDebugMode) {
  f_CaptureLevels = aCaptureLevels;
  if ((aKyvFlags & mf_NO_AUDIO) == 0) {
    TKyvLibraryLeaksIgnored ignored;
    f_AudioRT = std::make_unique<TKyvAudioRT>();
  }
  if ((aKyvFlags & mf_NO_MANAGER) == 0) {
    try {
      f_Kyv = TKyvManager::Create(
          aKyvFlags, f_AudioRT.get(), &f_CfgLinker, aConfigFileName, [this](TKyvManager& m) { BindManagerEvents(m); },
          p_Cfg->Radio.radio_IdNoSoundListFileName);
      f_Kyv->WaitForAllThreadsAreStarted();
    } catch (...) {
      f_Kyv.reset();
      f_AudioRT.reset();
      throw;
    }
  }
}

std::unique_ptr<TKyvRun> TKyvRun::CreateLight(TKyvSetupData* pCfg, TKyvTextOut* pOut) {
  return std::unique_ptr<TKyvRun>(new TKyvRun(pCfg, pOut, false));
}

TKyvRun::~TKyvRun() {
  EndBackupSaver();
  f_Kyv.reset();
  if (f_AudioDead.load()) {
    // The engine's thread was left inside the audio library, holding the
    // device's lock, and may come back to its stream and to the runtime at
    // any time: ending the library would wait for it forever or pull the
    // stream from under it. The process ends right after this.
    TKyvAudioRT* kept = f_AudioRT.release();
#if defined(KYV_ASAN)
    if (kept != nullptr) __lsan_ignore_object(kept);
#else
    (void)kept;
#endif
    return;
  }
  f_AudioRT.reset();
}

void TKyvRun::StartKyv() {
  if (f_Kyv) f_Kyv->StartKyv();
}

TKyvProtocol* TKyvRun::Proto() const { return f_Kyv ? f_Kyv->Protocol() : nullptr; }

void TKyvRun::SignalToAbort(const std::u16string& aCause) {
  {
    TTzqLockGuard lock(f_AbortLock);
    f_AbortCause = aCause;
  }
  if (f_Kyv) f_Kyv->SignalToAbort();
}

void TKyvRun::SignalToReopenLog() {
  if (f_Kyv) f_Kyv->SignalToReopenLog();
}

// ---- output

std::u16string TKyvRun::Stamp() const { return DateTimeToLogStamp(KyvLocalNow()); }

// Every stamped line is escaped here, whole: text from other users, the
// server and the scripts reaches the log through many roads (the workers'
// info lines, the command lines of scripts, error texts that quote what was
// received), and a log read with cat or tail -f must not run what they
// carry. A line never holds a control character of its own.
void TKyvRun::WLogText(const std::u16string& aInfo) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(UnicodeToConsole(Stamp() + u": " + EscapeForeign(aInfo)));
}

void TKyvRun::WLog(const std::u16string& aInfo) {
  WLogText(aInfo);
  WLogFlush();
}

void TKyvRun::WLogFlush() {
  if (p_Out != nullptr) p_Out->Flush();
}

void TKyvRun::WriteLine(const std::u16string& aText) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(UnicodeToConsole(aText));
  p_Out->Flush();
}

void TKyvRun::WriteLineUtf8(const std::u16string& aText) {
  if (p_Out == nullptr) return;
  p_Out->WriteLine(UnicodeToUtf8(aText));
  p_Out->Flush();
}

void TKyvRun::WriteStampedText(const std::u16string& aStamp, const std::u16string& aText) {
  if (p_Out != nullptr) p_Out->WriteLine(UnicodeToConsole(aStamp + u": " + EscapeForeign(aText)));
}

void TKyvRun::ReopenLog() {
  if (p_Out == nullptr) return;
  p_Out->Flush();
  const int rc = p_Out->Reopen();
  if (rc != 0) RaiseOpenCreateError(rc, p_Out->Name());
}

void TKyvRun::WriteDynamicPasswordInfo(const std::u16string& aEMail, const std::u16string& aServer,
                                       const std::u16string& aDynamicPassword) {
  StoreDynamicPassword(p_Cfg->System, aEMail, aServer, aDynamicPassword);
  // The store was written whole, with every time stamp.
  f_DynPassStampsUnsaved = false;
}

void TKyvRun::FindStoredDynamicPasswords(const std::u16string& aEMail, const std::u16string& aServer,
                                         std::u16string& aPassword, std::u16string& aNewestPassword) {
  TDynPassStampWrite stamps;
  stamps.Write = !f_DynPassStampsUnsaved;
  FindDynamicPassword(p_Cfg->System, aEMail, aServer, aPassword, aNewestPassword, &stamps);
  if (stamps.Error.empty()) return;
  f_DynPassStampsUnsaved = true;
  WLog(u"WARNING: dynamic passwords: time stamps are not saved (they go with the next saved password): " +
       stamps.Error);
}

void TKyvRun::WriteBackupServerInfo(const std::u16string& aMainServerAddress,
                                    const std::u16string& aBackupServerAddress, int32_t aBackupServerPort,
                                    int32_t aMainServerPort) {
  StoreBackupServer(p_Cfg->System, aMainServerAddress, aBackupServerAddress, aMainServerPort, aBackupServerPort);
}

// ---- configuration printout

namespace {
std::u16string Num(int64_t aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

void AgcLines(TKyvRun& r, const std::u16string& aPrefix, const TKyvAGCParamsCfg& aAgc) {
  TKyvAGCParamsWork w{};
  SanitizeAgcParams(true, w, aAgc);
  r.WLog(aPrefix + u" audio AGC enabled: " + BoolToYesNo(w.agcpw_Enabled));
  if (!w.agcpw_Enabled) return;
  r.WLog(aPrefix + u" audio AGC level (%): " + Num(w.Level));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(w.MaxGain));
  r.WLog(aPrefix + u" audio AGC max gain (dB): " + AsciiToText(buf));
}
}  // namespace

bool TKyvRun::CheckAndPrintConfig() {
  WriteLine(u"KyvClient-console (" + std::u16string(KyvBannerSystemName()) + u") revision 5563r");
  WriteLine(u"Site: https://kyv.example.net/");
  WriteLine(u"Origin: built from the KyvClientConsole sources");
  WriteLine(u"E-Mail: kyv-support@example.net");
  WLog(u"Check configuration ...");
  bool result = true;
  // The first failed check is the one a daemon's parent reports.
  auto fail = [&](const std::u16string& aLine) {
    WLog(aLine);
    if (f_StartError.empty()) f_StartError = aLine;
    result = false;
  };
  const TKyvCfgSection_Radio& radio = p_Cfg->Radio;
  struct {
    TKyvIfcSignalType Signal;
    const std::u16string* Cfg;
    const char16_t* Name;
  } lines[] = {{ist_PTT, &radio.PTTCfg, u"PTT"}, {ist_COS, &radio.COSCfg, u"COS"}, {ist_LIGHT, &radio.LightCfg, u"LIGHT"}};
  for (auto& l : lines) {
    if (l.Cfg->empty() || !f_Kyv) continue;
    try {
      std::u16string err;
      if (f_Kyv->RegisterSignalInterface(l.Signal, *l.Cfg, err))
        WLog(std::u16string(l.Name) + u" wire: config OK");
      else
        WLog(std::u16string(l.Name) + u" wire: ERROR: " + err);
    } catch (const std::exception& e) {
      fail(u"Error: Radio: " + std::u16string(l.Name) + u": " + ExceptionText(e));
    }
  }
  if (!radio.StaticCfg.empty() && f_Kyv) {
    try {
      TKyvIfcErrorList errors;
      f_Kyv->RegisterStaticInterfaces(radio.StaticCfg, errors);
      for (size_t i = 0; i < errors.size(); ++i) {
        const std::u16string n = u"STATIC[" + Num(static_cast<int64_t>(i) + 1) + u"]: ";
        WLog(errors[i].Error.empty() ? n + u"config OK" : n + u"ERROR: " + errors[i].Error);
      }
    } catch (const std::exception& e) {
      fail(u"Error: Radio: STATIC: " + ExceptionText(e));
    }
  }
  if (result && p_Cfg->Manager.DynPassMode != dpm_NO) {
    if (p_Cfg->Manager.mng_ManagerAddress.empty())
      fail(u"Error: SystemManager address is empty");
    else if (p_Cfg->Manager.ManagerPort == 0)
      fail(u"Error: SystemManager port is invalid");
  }
  if (!result) return false;
  if (!p_Cfg->Msg.AutoReply.empty())
    WLog(u"Private messages auto response: \"" + p_Cfg->Msg.AutoReply + u"\"");
  WLog(u"Visible status: " + std::u16string(KyvVisibleStatusNames[p_Cfg->Server.Conn.VisibleStatus]));
  const TKyvAudioParams& a = p_Cfg->Audio;
  auto rateOf = [](int32_t aRate) { return AcceptSampleRate(aRate) ? aRate : 8000; };
  WLog(u"Input audio device name: " + QuoteIfHasSpaces(FilterMarkerTexts(a.CaptDeviceName)));
  const int32_t captRate = rateOf(a.CaptSampleRate);
  WLog(u"Input audio sample rate (Hz): " + Num(captRate));
  if (captRate != 8000)
    WLog(u"Input audio sample rate conversion (" + Num(captRate) + u"->8000) quality: " +
         std::u16string(KyvQualityNames[a.CaptQuality]));
  WLog(u"Input audio factor: " + Num(ClampAudioFactor(a.CaptFactor)));
  if (a.aud_CaptPreCapturedTime > 0)
    WLog(u"Input audio precaptured time (ms): " + Num(ClampTo1000(a.aud_CaptPreCapturedTime)));
  AgcLines(*this, u"Input", a.CaptAGC);
  WLog(u"Input audio HPF enabled: " + BoolToYesNo(a.CaptHPFEnabled.Load()));
  if (a.CaptHPFEnabled.Load()) WLog(u"Input audio HPF order: " + Num(ClampHpfOrder(a.CaptHPFOrder)));
  WLog(u"Input DTMF decoder enabled: " + BoolToYesNo(a.CaptDTMFEnabled));
  WLog(u"Output audio device name: " + QuoteIfHasSpaces(FilterMarkerTexts(a.PlayDeviceName)));
  const int32_t playRate = rateOf(a.PlaySampleRate);
  WLog(u"Output audio sample rate (Hz): " + Num(playRate));
  if (playRate != 8000)
    WLog(u"Output audio sample rate conversion (8000->" + Num(playRate) + u") quality: " +
         std::u16string(KyvQualityNames[a.PlayQuality]));
  WLog(u"Output audio factor: " + Num(ClampAudioFactor(a.PlayFactor)));
  AgcLines(*this, u"Output", a.PlayAGC_c);
  WLog(u"Output audio HPF enabled: " + BoolToYesNo(a.PlayHPFEnabled));
  if (a.PlayHPFEnabled) WLog(u"Output audio HPF order: " + Num(ClampHpfOrder(a.PlayHPFOrder)));
  return true;
}

void TKyvRun::AddSignalStatus(TKyvSignaler& aS, TKyvIfcSignalType aSignal, const char16_t* aName) {
  if (!aS.AssignedSignal(aSignal)) {
    WLog(u"  " + std::u16string(aName) + u": not used");
    return;
  }
  TKyvSignalInfo i;
  aS.SignalInfo(aSignal, i);
  WriteSignalLine(aName, i);
}

void TKyvRun::WriteSignalLine(const std::u16string& aName, const TKyvSignalInfo& i) {
  WLog(u"  " + aName + u": " + TKyvRadioIfcTypeName(i.IfcType) + u":" + i.DeviceNameCfg + u":" + i.WireName + u":" +
       KyvWireInvertedModeName(i.WireInvertedMode) + u": " + (i.Opened ? u"ON" : u"OFF"));
}

void TKyvRun::ShowInterfaceStatus() {
  if (!f_Kyv) return;
  WLog(u"Radio interface status:");
  f_Kyv->WithSignaler([&](TKyvSignaler& s) {
    AddSignalStatus(s, ist_PTT, u"PTT");
    AddSignalStatus(s, ist_COS, u"COS");
    AddSignalStatus(s, ist_LIGHT, u"LIGHT");
    if (s.GetStaticSignalsCount() == 0) {
      WLog(u"  STATIC: not used");
      return;
    }
    for (int n = 0; n < s.GetStaticSignalsCount(); ++n) {
      TKyvSignalInfo i;
      s.StaticSignalInfo(n, i);
      WriteSignalLine(u"STATIC[" + Num(n + 1) + u"]", i);
    }
  });
}

// ---- the run

void TKyvRun::WaitForManager() {
  if (f_Kyv) f_Kyv->WaitFor();
}

void TKyvRun::StopManagerByHandler() {
  if (f_Kyv) f_Kyv->SignalToAbort();
}

void TKyvRun::LogFatalOrAbort() {
  if (f_Kyv) {
    if (std::exception_ptr e = f_Kyv->FatalException()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        WLog(u"KYV engine terminated with fatal exception: " + ExceptionText(x));
      } catch (...) {
        WLog(u"KYV engine terminated with fatal exception: unknown");
      }
    }
  }
  std::u16string cause;
  {
    TTzqLockGuard lock(f_AbortLock);
    cause = f_AbortCause;
  }
  if (!cause.empty()) WLog(u"Aborted [" + cause + u"]");
}

// A request to the system manager that ended without its outcome (stopped
// by a signal, or the engine failed) did not do its job: the exit code must
// not let a caller go on as after a success.
void TKyvRun::EndManagerRequest() {
  LogFatalOrAbort();
  if (f_HaltCode < 0) f_HaltCode = KyvManagerNoAnswerCode;
}

void TKyvRun::ToRun() {
  if (!f_Kyv) return;
  // The radio, the server and a stop wait on the main thread's calls: from
  // here on its lines never wait for the output.
  if (p_Out != nullptr)
    p_Out->StartWriter([](uint64_t aLost) {
      const std::u16string n = AsciiToText(std::to_string(aLost).c_str());
      return UnicodeToConsole(DateTimeToLogStamp(KyvLocalNow()) + u": " + n +
                              (aLost == 1 ? u" log line was lost" : u" log lines were lost") +
                              u" while the output was blocked");
    });
  if (!CheckAndPrintConfig()) {
    f_Kyv->SignalToAbort();
    WaitForManager();
    f_Kyv->SetRadioModeWithoutThread(false);
    return;
  }
  f_Kyv->SetRadioModeWithoutThread(true);
  ShowInterfaceStatus();
  TKyvLoginInfo login(p_Cfg->Auth);
  login.li_ServerAddressDynamicPasswordFor.clear();
  login.li_ServerPortDymamicPasswordFor = 0;
  f_Kyv->SetLoginInfo(&login);
  f_Server = std::make_unique<TKyvServer>();
  const TKyvServerParameters& sp = p_Cfg->Server;
  f_Server->SetMainServerAddress(sp.Work.spw_ServerAddress);
  f_Server->SetMainServerPort(sp.Work.ServerPort);
  f_Server->SetMainServerUseProxy(sp.Conn.MainServerUseProxyFlag);
  f_Server->SetBackupServerUseProxy(sp.Conn.BackupServerUseProxyFlag);
  if (f_HasBackupServer) {
    f_Server->SetBackupServerAddress(f_BackupAddress);
    f_Server->SetBackupServerPort(f_BackupPort);
  }
  f_Server->SetOnChangeBackupServer([this](const std::u16string& aMain, const std::u16string& aBackup,
                                           int32_t aMainPort, int32_t aBackupPort) {
    f_BackupAddress = aBackup;
    f_BackupPort = aBackupPort;
    f_HasBackupServer = true;
    PostBackupServer(aMain, aBackup, aMainPort, aBackupPort);
  });
  f_Server->SetCharsetName(sp.Work.ServerCharsetName);
  f_Kyv->SetNetworkName(sp.Work.ServerNetwork);
  f_Kyv->SetServer(f_Server.get());
  f_Kyv->SetVisibleStatus(sp.Conn.VisibleStatus);
  if (sp.Conn.PretendAsVersion > 0) f_Kyv->SetClientVersion(sp.Conn.PretendAsVersion);
  f_Kyv->SetServerReconnectCount(sp.Conn.ReconnectCount);
  f_Kyv->SetServerReconnectInterval(static_cast<int32_t>(sp.Conn.ReconnectInterval));
  f_Kyv->SetInvalidStaticPasswordScript(sp.Conn.ser_InvalidStaticPasswordScript);
  f_Kyv->SetInvalidStaticPasswordGuardTime(sp.Conn.ser_InvalidStaticPasswordGuardTime);
  f_Kyv->SetInternetParams(p_Cfg->Internet);
  const TKyvCfgSection_Radio& radio = p_Cfg->Radio;
  f_Kyv->SetPttEnabled(radio.PTTEnabled);
  f_Kyv->SetDtmfCommandsText(radio.DtmfCommands);
  f_Kyv->SetDtmfCommandTimeout(radio.DtmfCommandTimeout);
  f_Kyv->SetResetCosDetectorOnTxRejectEnabled(radio.ResetCosDetectorOnTxRejectEnabled);
  f_Kyv->SetResetCosDetectorOnTxRejectDelay(radio.ResetCosDetectorOnTxRejectDelay);
  f_Kyv->SetCourtesyDelay(radio.CourtesyDelay);
  f_Kyv->SetSquelchSettlingTime(radio.radio_SquelchSettlingTime);
  f_Kyv->SetSquelchSettlingTimeIn(radio.radio_SquelchSettlingTimeIn);
  f_Kyv->SetCTCSSWakeTime(radio.CTCSSWakeTime);
  f_Kyv->SetCarrierCatchTime(radio.CarrierCatchTime);
  f_Kyv->SetCarrierLostTime(radio.CarrierLostTime);
  f_Kyv->SetSkipShortTime(static_cast<int32_t>(radio.radio_SkipShortTime));
  const TSection_Manager& mgr = p_Cfg->Manager;
  f_Kyv->SetDynamicPasswordMode(mgr.DynPassMode);
  f_Kyv->SetManagerAddress(mgr.mng_ManagerAddress);
  f_Kyv->SetManagerPort(mgr.ManagerPort);
  f_Kyv->SetManagerLatency(ClampDynPassLatency(mgr.DynPassLatency));
  // The commands as the engine understood them: a misspelt entry is left
  // out here, which is where the owner looks for it.
  const TKyvCLIDtmfCommands dtmf = f_Kyv->DtmfCommands();
  if (!dtmf.empty()) {
    WLog(u"DTMF commands:");
    for (const TKyvCLIDtmfCommand& c : dtmf) WLog(u" " + DtmfCommandText(c));
  }
  {
    TTzqLockGuard lock(f_AbortLock);
    f_AbortCause.clear();
  }
  f_Kyv->SetWork(true);
  if (OnStarted) OnStarted();
  WaitForManager();
  f_Kyv->SetRadioModeWithoutThread(false);
  LogFatalOrAbort();
  // The radio stays keyed after the program: the run failed, as a down
  // command that cannot lower a line does.
  if (!f_Kyv->OutputsLeftOn().empty() && f_HaltCode <= 0) f_HaltCode = 3;
  EndBackupSaver();
  f_Kyv->SetLoginInfo(nullptr);
  f_Kyv->SetServer(nullptr);
  f_Server.reset();
}

void TKyvRun::SaveBackupServer(const std::u16string& aMain, const std::u16string& aBackup, int32_t aMainPort,
                               int32_t aBackupPort) {
  std::u16string line;
  try {
    WriteBackupServerInfo(aMain, aBackup, aBackupPort, aMainPort);
    line = u"New Backup server: " + FormatServerHostPort(aBackup, aBackupPort);
  } catch (const std::exception& e) {
    line = u"saving backup server info: " + ExceptionText(e);
  }
  // The output is the main thread's: the saver's line is written there.
  try {
    TThread::Synchronize([this, &line] { WLog(line); });
  } catch (const std::exception&) {
    // The program is ending and nothing serves the main thread's calls any
    // more: the line is not written.
  }
}

void TKyvRun::PostBackupServer(const std::u16string& aMain, const std::u16string& aBackup, int32_t aMainPort,
                               int32_t aBackupPort) {
  {
    TTzqLockGuard lock(f_BackupSaveLock);
    if (!f_BackupSaveEnd) {
      f_BackupSaveRecord = TBackupServerRecord{aMain, aBackup, aMainPort, aBackupPort};
      f_BackupSavePending = true;
      if (!f_BackupSaver.joinable()) f_BackupSaver = std::thread([this] { BackupSaverLoop(); });
      f_BackupSaveCond.notify_one();
      return;
    }
  }
  // After the run's end nothing waits on this call any more.
  SaveBackupServer(aMain, aBackup, aMainPort, aBackupPort);
}

void TKyvRun::BackupSaverLoop() {
  for (;;) {
    TBackupServerRecord r;
    {
      TTzqUniqueLock lock(f_BackupSaveLock);
      lock.Wait(f_BackupSaveCond, [this]() NO_THREAD_SAFETY_ANALYSIS {
        return f_BackupSavePending || f_BackupSaveEnd;
      });
      // What is pending is saved before the end.
      if (!f_BackupSavePending) {
        f_BackupSaverDone.store(true);
        return;
      }
      r = f_BackupSaveRecord;
      f_BackupSavePending = false;
    }
    SaveBackupServer(r.Main, r.Backup, r.MainPort, r.BackupPort);
  }
}

void TKyvRun::EndBackupSaver() {
  std::thread saver;
  {
    TTzqLockGuard lock(f_BackupSaveLock);
    f_BackupSaveEnd = true;
    saver = std::move(f_BackupSaver);
    f_BackupSaveCond.notify_one();
  }
  // The pending save ends within the lock's bound, or at once after a stop
  // request; its line comes to this (the main) thread meanwhile.
  if (!saver.joinable()) return;
  while (!f_BackupSaverDone.load()) CheckSynchronize(20);
  saver.join();
}
