// A listener on 127.0.0.1 whose accept queue is full, so that a connect to
// Port() is neither accepted nor refused: it hangs until the caller's own
// time-out. The listener and the connects that fill its queue are closed when
// the object goes, also when an assertion ends the test early.
#pragma once

#include <vector>

class KyvFullAcceptQueue {
 public:
  // Throws std::runtime_error when a socket call fails.
  KyvFullAcceptQueue();
  ~KyvFullAcceptQueue();
  KyvFullAcceptQueue(const KyvFullAcceptQueue&) = delete;
  KyvFullAcceptQueue& operator=(const KyvFullAcceptQueue&) = delete;

  int Port() const { return f_Port; }

 private:
  void CloseAll() noexcept;

  int f_Listen = -1;
  int f_Port = 0;
  std::vector<int> f_Fillers;
};
