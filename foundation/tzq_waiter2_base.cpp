/*
 * Keeps a dense table of resource records that are zero-allocated at a size of at least
 * TWaiter2Resource. Each record stores its own table index. Removing a record shifts the later
 * ones down and renumbers them, so indexes stay contiguous and f_Count is always f_UsedObjs - 1.
 * The register and unregister paths call the OnRegister, OnUnregister, OnMove and OnClear hooks,
 * which are empty here. AddSlot, RemoveSlot and RemoveAllSlots call none of them.
 */
#include "foundation/tzq_waiter2_base.h"

#include <cstdlib>
#include <memory>
#include <new>

TWaiter2Base::TWaiter2Base(std::int32_t aWishedCapacity, std::int32_t aAllocSize,
                           std::int32_t aMaxCapacity)
    : f_MaxCapacity(aMaxCapacity) {
  // A maximum of zero or less becomes 1000000.
  if (f_MaxCapacity <= 0) f_MaxCapacity = 1000000;
  f_Capacity = aWishedCapacity < 0 ? 0 : aWishedCapacity;
  if (f_Capacity > f_MaxCapacity) f_Capacity = f_MaxCapacity;
  // One entry more than f_Capacity, because CheckFreeSlot lets f_UsedObjs reach f_Capacity before
  // a store. Up to f_Capacity + 1 records therefore fit; a capacity of 0 still holds one.
  f_IntObjs.assign(static_cast<size_t>(f_Capacity) + 1, nullptr);
  f_UsedObjs = 0;
  f_Count = -1;
  f_AllocSize = aAllocSize < static_cast<std::int32_t>(sizeof(TWaiter2Resource))
                    ? static_cast<std::int32_t>(sizeof(TWaiter2Resource))
                    : aAllocSize;
}

TWaiter2Base::~TWaiter2Base() { RemoveAllSlots(); }

void TWaiter2Base::OnRegister(PWaiter2Resource) {}
void TWaiter2Base::OnUnregister(std::int32_t) {}
void TWaiter2Base::OnMove(std::int32_t) {}
void TWaiter2Base::OnClear(std::int32_t) {}

void TWaiter2Base::CheckFreeSlot() const {
  if (f_UsedObjs > f_Capacity) throw EWaiterNoFreeResources();
}

PWaiter2Resource TWaiter2Base::NewRecord(void* aContext, std::int32_t aSocket) {
  // Zero-filled, of the platform's record size: the platform keeps its own
  // per-resource state behind the common fields.
  auto* r = static_cast<PWaiter2Resource>(std::calloc(1, static_cast<size_t>(f_AllocSize)));
  if (!r) throw std::bad_alloc();
  r->Context = aContext;
  r->Socket = aSocket;
  r->InternalIndex = f_UsedObjs;
  return r;
}

void TWaiter2Base::StoreSlot(PWaiter2Resource aResource) {
  f_IntObjs[static_cast<size_t>(f_UsedObjs)] = aResource;
  ++f_UsedObjs;
  f_Count = f_UsedObjs - 1;
}

PWaiter2Resource TWaiter2Base::RegisterResource(void* aContext, std::int32_t aSocket) {
  CheckFreeSlot();
  // If OnRegister throws, the unique_ptr frees the record. Ownership passes to the table only
  // after StoreSlot.
  std::unique_ptr<TWaiter2Resource, void (*)(void*)> r(NewRecord(aContext, aSocket), std::free);
  OnRegister(r.get());
  StoreSlot(r.get());
  return r.release();
}

PWaiter2Resource TWaiter2Base::AddSlot(void* aContext, std::int32_t aSocket) {
  CheckFreeSlot();
  PWaiter2Resource r = NewRecord(aContext, aSocket);
  StoreSlot(r);
  return r;
}

void TWaiter2Base::UnregisterResource(PWaiter2Resource aResource) {
  if (aResource) UnregisterResourceByIdx(aResource->InternalIndex);
}

void TWaiter2Base::UnregisterResourceByIdx(std::int32_t aIndex) {
  if (aIndex < 0 || aIndex >= f_UsedObjs) return;
  OnUnregister(aIndex);
  std::free(f_IntObjs[static_cast<size_t>(aIndex)]);
  --f_UsedObjs;
  f_Count = f_UsedObjs - 1;
  std::int32_t i = aIndex;
  // Each later record moves down one entry and gets its new index before OnMove is told about it.
  while (i < f_UsedObjs) {
    f_IntObjs[static_cast<size_t>(i)] = f_IntObjs[static_cast<size_t>(i) + 1];
    f_IntObjs[static_cast<size_t>(i)]->InternalIndex = i;
    OnMove(i);
    ++i;
  }
  // The vacated last entry is cleared, and OnClear receives its index.
  f_IntObjs[static_cast<size_t>(i)] = nullptr;
  OnClear(i);
}

void TWaiter2Base::RemoveSlot(std::int32_t aIndex) {
  if (aIndex < 0 || aIndex >= f_UsedObjs) return;
  std::free(f_IntObjs[static_cast<size_t>(aIndex)]);
  --f_UsedObjs;
  f_Count = f_UsedObjs - 1;
  std::int32_t i = aIndex;
  for (; i < f_UsedObjs; ++i) {
    f_IntObjs[static_cast<size_t>(i)] = f_IntObjs[static_cast<size_t>(i) + 1];
    f_IntObjs[static_cast<size_t>(i)]->InternalIndex = i;
  }
  f_IntObjs[static_cast<size_t>(i)] = nullptr;
}

void TWaiter2Base::RemoveAllSlots() {
  while (f_UsedObjs > 0) RemoveSlot(f_UsedObjs - 1);
}

PWaiter2Resource TWaiter2Base::GetResource(std::int32_t aIdx) const {
  // Caller index 0 maps to table entry 1, so entry 0 is never returned from here.
  if (aIdx < 0 || aIdx + 1 >= f_UsedObjs) return nullptr;
  return f_IntObjs[static_cast<size_t>(aIdx) + 1];
}

TWaiterResult TWaiter2Base::WaitFor(TTzqTick32 aTimeout) {
  // Only a single resource is allowed here; the call is then passed to WaitForHandler with no
  // extra arguments.
  if (f_UsedObjs > 1) throw EWaiterTooManyResources();
  return WaitForHandler(nullptr, nullptr, aTimeout);
}
