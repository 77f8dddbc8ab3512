// A field of a plain settings record that one thread may store while others
// read it. It copies and converts like the value it holds, so records that
// carry it stay plain aggregates; each access is one relaxed atomic load or
// store, which is all that independent settings need.
#pragma once

#include <atomic>

template <typename T>
class TTzqAtomicField {
 public:
  TTzqAtomicField(T aValue = T()) noexcept : f_Value(aValue) {}  // NOLINT: converts on purpose
  TTzqAtomicField(const TTzqAtomicField& aOther) noexcept : f_Value(aOther.Load()) {}
  TTzqAtomicField& operator=(const TTzqAtomicField& aOther) noexcept {
    Store(aOther.Load());
    return *this;
  }
  TTzqAtomicField& operator=(T aValue) noexcept {
    Store(aValue);
    return *this;
  }
  operator T() const noexcept { return Load(); }  // NOLINT: converts on purpose

  T Load() const noexcept { return f_Value.load(std::memory_order_relaxed); }
  void Store(T aValue) noexcept { f_Value.store(aValue, std::memory_order_relaxed); }

 private:
  std::atomic<T> f_Value;
};
