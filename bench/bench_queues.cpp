// Throughput of the cross-thread containers: the pointer ring, the block
// pool and the FIFOs, alone on one thread and with a producer and a consumer
// on two threads. One item is one element put and taken again.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_pool_buffers.h"

namespace {

void* P(uintptr_t a) { return reinterpret_cast<void*>(a); }

// ---- one thread ----

void BM_RingPutGet(benchmark::State& state) {
  TTzqBufferPtr ring(250, 4);
  uintptr_t i = 1;
  for (auto _ : state) {
    ring.PutPointerToBuffer(P(i++));
    benchmark::DoNotOptimize(ring.GetPointerFromBuffer());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPutGet);

void BM_RingArrayPutGet32(benchmark::State& state) {
  TTzqBufferPtr ring(250, 4);
  void* in[32];
  void* out[32];
  for (uintptr_t k = 0; k < 32; ++k) in[k] = P(k + 1);
  for (auto _ : state) {
    ring.PutPointerArrayToBuffer(in, 32);
    benchmark::DoNotOptimize(ring.GetPointerArrayFromBuffer(out, 32));
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_RingArrayPutGet32);

void BM_PoolTakeReturn(benchmark::State& state) {
  TTzqPoolBuffers pool(640, 750);
  for (auto _ : state) {
    void* b = pool.GetBufferFromPool();
    benchmark::DoNotOptimize(b);
    pool.ReturnBufferToPool(b);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolTakeReturn);

void BM_FifoPushPull(benchmark::State& state) {
  TFifoThreadSafe q(16);
  void* d = nullptr;
  uintptr_t i = 1;
  for (auto _ : state) {
    q.PushData(P(i++));
    q.PullData(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FifoPushPull);

// Keeps 100 elements queued so that blocks are chained, filled and freed.
void BM_FifoPushPullBacklog100(benchmark::State& state) {
  TFifoThreadSafe q(16);
  for (uintptr_t k = 1; k <= 100; ++k) q.PushData(P(k));
  void* d = nullptr;
  uintptr_t i = 101;
  for (auto _ : state) {
    q.PushData(P(i++));
    q.PullData(d);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FifoPushPullBacklog100);

void BM_TextFifoPushPull(benchmark::State& state) {
  TFifoStringThreadSafeU q(16);
  const std::u16string text = u"Warning: a line of about forty characters";
  std::u16string out;
  for (auto _ : state) {
    q.PushData(text);
    q.PullData(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextFifoPushPull);

// ---- two threads: thread 0 produces, thread 1 consumes ----
// Each thread runs the same number of iterations; the producer spins while
// the container is full, the consumer while it is empty. Items are counted
// on the producer only.

std::unique_ptr<TTzqBufferPtr> g_Ring;
std::unique_ptr<TTzqPoolBuffers> g_Pool;
std::unique_ptr<TFifoThreadSafe> g_Fifo;

void BM_RingProducerConsumer(benchmark::State& state) {
  if (state.thread_index() == 0) g_Ring = std::make_unique<TTzqBufferPtr>(250, 4);
  uintptr_t i = 1;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      void* v = P(i++);
      while (g_Ring->PutPointerArrayToBuffer(&v, 1) == 0) std::this_thread::yield();
    } else {
      void* v;
      while ((v = g_Ring->GetPointerFromBufferNOBUFFER()) == nullptr) std::this_thread::yield();
      benchmark::DoNotOptimize(v);
    }
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations());
    g_Ring.reset();
  }
}
BENCHMARK(BM_RingProducerConsumer)->Threads(2)->UseRealTime();

// The producer takes blocks from the pool and hands them over in a ring; the
// consumer gives them back to the pool: the audio road in miniature.
void BM_PoolProducerConsumer(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_Pool = std::make_unique<TTzqPoolBuffers>(640, 750);
    g_Ring = std::make_unique<TTzqBufferPtr>(250, 4);
  }
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      void* b;
      while ((b = g_Pool->GetBufferFromPoolNOBUFFER()) == nullptr) std::this_thread::yield();
      while (g_Ring->PutPointerArrayToBuffer(&b, 1) == 0) std::this_thread::yield();
    } else {
      void* b;
      while ((b = g_Ring->GetPointerFromBufferNOBUFFER()) == nullptr) std::this_thread::yield();
      g_Pool->ReturnBufferToPool(b);
    }
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations());
    g_Ring.reset();
    g_Pool.reset();
  }
}
BENCHMARK(BM_PoolProducerConsumer)->Threads(2)->UseRealTime();

void BM_FifoProducerConsumer(benchmark::State& state) {
  if (state.thread_index() == 0) g_Fifo = std::make_unique<TFifoThreadSafe>(16);
  uintptr_t i = 1;
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      g_Fifo->PushData(P(i++));
    } else {
      void* d;
      while (!g_Fifo->PullData(d)) std::this_thread::yield();
      benchmark::DoNotOptimize(d);
    }
  }
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(state.iterations());
    g_Fifo.reset();
  }
}
BENCHMARK(BM_FifoProducerConsumer)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
