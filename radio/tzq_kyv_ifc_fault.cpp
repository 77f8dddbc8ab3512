/*
 * Keeps a fixed table of up to 64 outputs for a fault handler to lower. A device claims a slot by
 * moving it from free to writing, fills it, then marks it ready; removing an output just frees its
 * slot. LowerOutputsAtFault sets the frozen flag first, lowers each ready entry, pauses, then
 * lowers them all again.
 */
#include "radio/tzq_kyv_ifc_fault.h"

#include <atomic>
#include <cstring>

#include "radio/tzq_kyv_ifc_fault_os.h"

namespace {

constexpr int kEntries = 64;
// A slot that is Writing is skipped by the lowering until it becomes Ready.
enum : int { kFree = 0, kWriting = 1, kReady = 2 };

// Lives for the whole process, never freed: a fault may come at any moment,
// also while static objects are destroyed.
TKyvFaultOutput g_Entries[kEntries];
std::atomic<int> g_State[kEntries];
std::atomic<bool> g_Frozen{false};

int Claim() {
  for (int i = 0; i < kEntries; ++i) {
    int expected = kFree;
    // The compare-exchange gives a free slot to one caller only; the result is -1 once all 64 are
    // taken.
    if (g_State[i].compare_exchange_strong(expected, kWriting)) return i;
  }
  return -1;
}

}  // namespace

int FaultOutputsAddMarker(const std::u16string& aPath, bool aInverted) {
  TKyvFaultOutput out;
  std::memset(&out, 0, sizeof out);
  out.Kind = TKyvFaultOutput::kMarker;
  out.Inverted = aInverted;
  // The path is checked before a slot is claimed, so a name that is too long takes no slot.
  if (!FaultOutputPath(aPath, out)) return -1;
  const int i = Claim();
  if (i < 0) return -1;
  g_Entries[i] = out;
  // The slot becomes Ready only after the copy, so the lowering does not read a half-filled entry.
  g_State[i].store(kReady);
  return i;
}

int FaultOutputsSetPort(int aEntry, int aFD, unsigned aSetBits, unsigned aClearBits, bool aKeepLinesAtClose) {
  const int i = aEntry >= 0 && aEntry < kEntries ? aEntry : Claim();
  if (i < 0) return -1;
  g_State[i].store(kWriting);
  TKyvFaultOutput& out = g_Entries[i];
  std::memset(&out, 0, sizeof out);
  out.Kind = TKyvFaultOutput::kPort;
  out.FD = aFD;
  out.SetBits = aSetBits;
  out.ClearBits = aClearBits;
  out.KeepLinesAtClose = aKeepLinesAtClose;
  g_State[i].store(kReady);
  return i;
}

void FaultOutputsRemove(int aEntry) {
  if (aEntry >= 0 && aEntry < kEntries) g_State[aEntry].store(kFree);
}

namespace {
void LowerEach() {
  for (int i = 0; i < kEntries; ++i) {
    if (g_State[i].load() != kReady) continue;
    const TKyvFaultOutput& out = g_Entries[i];
    if (out.Kind == TKyvFaultOutput::kMarker)
      LowerMarkerAtFault(out);
    else if (out.Kind == TKyvFaultOutput::kPort)
      LowerPortAtFault(out);
  }
}
}  // namespace

void LowerOutputsAtFault() {
  g_Frozen.store(true);
  LowerEach();
  PauseAtFault(50);
  LowerEach();
}

bool OutputsFrozenByFault() { return g_Frozen.load(); }
