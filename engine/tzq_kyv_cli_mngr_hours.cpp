// Hour announcements, the informer and external files: the scheduler that
// runs early in every pass, and the commands that start their sounds. None
// of them starts while the manager transmits or receives, and an hour
// boundary that passed while it was busy is not announced late.
#include <time.h>

#include <string>
#include <vector>

#include "engine/tzq_kyv_cli_mngr.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_checksums.h"
#include "foundation/tzq_fileutils.h"

namespace {

constexpr double kSecondsPerDay = 86400.0;
// How late a pass may see an interval's start and still announce it.
constexpr double kHourWindowSeconds = 0.2;
// Informer picks that may repeat the last file before the pass gives up.
constexpr int kInformerTries = 64;

std::u16string TwoDigits(int32_t aValue) {
  const char16_t d[2] = {static_cast<char16_t>(u'0' + (aValue / 10) % 10), static_cast<char16_t>(u'0' + aValue % 10)};
  return std::u16string(d, 2);
}

}  // namespace

TDateTime TKyvManagerEnv::Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  tm local{};
  ::localtime_r(&secs, &local);
  TDateTime t = 0;
  TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), t);
  return t;
}

// ---------------------------------------------------------------- settings

void TKyvManager::ReadHourSettings() {
  if (p_CL.System != nullptr) {
    f_ExeDir = p_CL.System->ExeDir;
    f_LogDtmfTones = p_CL.System->LogDtmfTones;
    f_LogDtmfCommands = p_CL.System->LogDtmfCommands;
  }
  if (p_CL.Hours != nullptr) {
    const TKyvHoursParameters& h = *p_CL.Hours;
    f_Hour_Enabled = h.hrs_Enabled;
    f_Hour_Debug = h.Debug;
    f_Hour_Dir = h.HoursDir;
    f_Hour_Correction = h.Correction;
    f_Hour_IntervalMinutes = ParseHourIntervalText(h.IntervalStr);
    f_Hour_GuardTime = ClampHourGuardTime(h.GuardTime);
    f_Hour_ExtEnabled = h.ExtEnabled;
    f_Hour_ExtScript = h.ExtScript;
    f_Hour_ExtDir = h.ExtHoursDir;
    f_Hour_ExtTempDir = h.ExtTempDir;
    f_Hour_ExtKeepEnabled = HourExtKeepEnabledOf(h.ExtKeepEnabled);
    f_Hour_ExtKeepTime = ClampHourExtKeepTime(h.ExtKeepTime);
  }
  f_Hour_IntervalSeconds = f_Hour_IntervalMinutes * 60;
  TKyvInformerCfgParams informer;
  if (p_CL.Informer != nullptr)
    informer = *p_CL.Informer;
  else
    SetInformerCfgDefaults(informer);
  InformerCfgToWork(informer, f_Infrmr);
  f_Infrmr_Last = f_Env->Ticks();
  f_Infrmr_LastSilence = f_Infrmr_Last;
  f_Infrmr_LastIdx = -1;
  f_Infrmr_LastCRC = 0;
  // Seeded once: a generator seeded from the clock at every pick gives the
  // same index again and again within one clock step.
  std::random_device rd;
  f_Infrmr_Random.seed((static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(f_Env->Ticks()));
}

// ---------------------------------------------------------------- the clock

std::u16string TKyvManager::HourFileName(int32_t aHour, int32_t aMinute, bool aDebug) {
  return TwoDigits(aHour) + u"_" + TwoDigits(aDebug ? 0 : aMinute);
}

// The tone-squelch wake lead goes before the spoken time on the radio: the
// announcement clock runs that much ahead (as long as the lead plays).
TTzqTick32 TKyvManager::HourWakeLeadTicks() {
  const int32_t lead = f_CTCSS_WakeTime.load();
  if (!f_RadioMode.load() || f_Audio == nullptr || lead <= 0) return 0;
  return f_Audio->BlocksFactorPlaySCTime(static_cast<TTzqTick32>(lead));
}

// A transmission or reception with at least the informer's silence time of
// sound breaks the silence.
void TKyvManager::NoteChannelActivity(const TKyvProtocolStatistic& aStatistic) {
  if (aStatistic.SoundTicks >= f_Infrmr.SilenceTime) f_Infrmr_LastSilence = f_IterTick;
}

TDateTime TKyvManager::HourCorrectedNow() {
  const double correctionMs = static_cast<double>(f_Hour_Correction) - static_cast<double>(HourWakeLeadTicks());
  return f_Env->Now() - correctionMs / (kSecondsPerDay * 1000.0);
}

int32_t TKyvManager::CurrentHourInterval() {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(HourCorrectedNow(), y, mo, d, h, mi, s, ms);
  return (h * 60 + mi) / f_Hour_IntervalMinutes;
}

void TKyvManager::PlayCurrentHour() {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(HourCorrectedNow(), y, mo, d, h, mi, s, ms);
  PlayTheHour(h, mi);
}

void TKyvManager::PlayTheHour(int32_t aHour, int32_t aMinute) {
  {
    TTzqLockGuard lock(f_Crit);
    f_Hour_FileName = HourFileName(aHour, aMinute, f_Hour_Debug);
  }
  Wake(me_Cmd_Hour);
}

// ---------------------------------------------------------------- scheduler

void TKyvManager::RoadHourAndInformerScheduler() {
  if (!f_Hour_IntervalKnown) {
    f_Hour_CurrInterval = CurrentHourInterval();
    f_Hour_IntervalKnown = true;
  }
  if (StateHas(msf_Busy)) return;
  bool hourDue = false;
  if (f_Hour_Enabled) {
    const TDateTime t = HourCorrectedNow();
    int y, mo, d, h, mi, sec, ms;
    DecodeDateTime(t, y, mo, d, h, mi, sec, ms);
    const int32_t i = (h * 60 + mi) / f_Hour_IntervalMinutes;
    const int32_t startMinute = i * f_Hour_IntervalMinutes;
    TDateTime start = t;
    TryEncodeDateTime(y, mo, d, startMinute / 60, startMinute % 60, 0, 0, start);
    if (i != f_Hour_CurrInterval) {
      f_Hour_CurrInterval = i;
      if ((t - start) * kSecondsPerDay <= kHourWindowSeconds) {
        {
          TTzqLockGuard lock(f_Crit);
          f_Hour_FileName = HourFileName(startMinute / 60, startMinute % 60, f_Hour_Debug);
        }
        SetForThisPass(me_Cmd_Hour);
        ClearForThisPass(me_Cmd_Informer);
        f_Infrmr_Last = f_IterTick;
        f_Infrmr_LastSilence = f_IterTick;
        return;
      }
    }
    hourDue = t > start + static_cast<double>(f_Hour_IntervalSeconds - f_Hour_GuardTime) / kSecondsPerDay;
  }
  if ((f_Infrmr.Enabled && f_IterTick - f_Infrmr_Last >= f_Infrmr.IntervalTicks) ||
      (f_Infrmr.SilenceEnabled && f_IterTick - f_Infrmr_LastSilence >= f_Infrmr.SilenceIntervalTicks)) {
    f_Infrmr_Last = f_IterTick;
    f_Infrmr_LastSilence = f_IterTick;
    if (!hourDue) SetForThisPass(me_Cmd_Informer);
  }
}

// ---------------------------------------------------------------- commands

void TKyvManager::RoadHourInformerFiles() {
  if (Take(me_Cmd_Hour)) HandleHourCommand();
  if (Take(me_Cmd_Informer)) HandleInformerCommand();
  if (Take(me_Cmd_Play_External_File)) StartExternalFiles(msm_ExtFile);
}

// The hour cuts a control sound or an informer announcement.
void TKyvManager::HandleHourCommand() {
  const TKyvSoundMode mode = f_Sound_Mode.load();
  const bool allowed = mode == msm_Normal || mode == msm_Service || mode == msm_RadioEOT ||
                       mode == msm_Annon || mode == msm_AnnonExt;
  if (!allowed || StateHas(msf_Busy)) return;
  std::u16string name;
  {
    TTzqLockGuard lock(f_Crit);
    name = f_Hour_FileName;
  }
  const std::u16string dir = MakeFullPath(f_Hour_Dir.empty() ? std::u16string(u"hours") : f_Hour_Dir, f_ExeDir);
  if (mode != msm_Normal) {
    f_SoundReader->ReadStop();
    if (f_Audio != nullptr) f_Audio->ClearBuf();
  }
  PostSoundScriptStart(kssk_Hours, name);
  f_SoundReader->RegisterFileToRead(IncludePathDelim(dir) + name + u".wav");
  StartExternalFiles(msm_Hour);
}

void TKyvManager::HandleInformerCommand() {
  if (f_Sound_Mode.load() != msm_Normal || StateHas(msf_Busy)) return;
  std::u16string name;
  if (!ChooseInformerFile(name)) return;
  PostSoundScriptStart(kssk_Informer);
  f_SoundReader->RegisterFileToRead(name);
  StartExternalFiles(msm_Annon);
}

// A directory of one file plays it every time; otherwise the pick never
// repeats the file played last (its name's checksum tells).
bool TKyvManager::ChooseInformerFile(std::u16string& aName) {
  const std::u16string dir =
      MakeFullPath(f_Infrmr.Directory.empty() ? std::u16string(u"informer") : f_Infrmr.Directory, f_ExeDir);
  std::vector<std::u16string> list;
  for (int tries = 0; tries < kInformerTries; ++tries) {
    list.clear();
    ListFilesByMask(dir, AllFilesMask, faReadOnly | faArchive, list);
    if (list.empty()) return false;
    if (list.size() == 1) {
      aName = list[0];
      f_Infrmr_LastCRC = CrcUpdateUnicode(0, aName);
      return true;
    }
    size_t idx;
    if (list.size() > 3 && f_Infrmr.Mode == infm_Random) {
      idx = std::uniform_int_distribution<size_t>(0, list.size() - 1)(f_Infrmr_Random);
    } else {
      f_Infrmr_LastIdx = f_Infrmr_LastIdx < 0 ? 0 : f_Infrmr_LastIdx + 1;
      if (static_cast<size_t>(f_Infrmr_LastIdx) >= list.size()) f_Infrmr_LastIdx = 0;
      idx = static_cast<size_t>(f_Infrmr_LastIdx);
    }
    const uint32_t crc = CrcUpdateUnicode(0, list[idx]);
    if (crc != f_Infrmr_LastCRC) {
      f_Infrmr_LastCRC = crc;
      aName = list[idx];
      return true;
    }
  }
  return false;
}

// What the sound road's start of external files does; kept here until that
// road takes the hour, informer and external files over.
// A reader that refuses the start leaves the sound mode as it was: the
// manager never waits for a sound that does not come.
bool TKyvManager::ContinueWithScriptSounds(TKyvSoundScriptKind aKind) {
  if (!f_SoundScripts->Enabled(aKind) || !f_SoundScripts->OutputReady()) {
    f_SoundScripts->Discard();
    return false;
  }
  const std::vector<std::u16string> files = f_SoundScripts->TakeSoundFiles(aKind);
  if (files.empty()) return false;
  if (aKind == kssk_Connect) ReportSoundEnd(false);
  for (const std::u16string& f : files) f_SoundReader->RegisterFileToRead(f);
  StartQueuedFiles(aKind == kssk_Hours ? msm_HourExt : aKind == kssk_Informer ? msm_AnnonExt : msm_ConnExt);
  return true;
}
