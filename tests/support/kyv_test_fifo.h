// A FIFO where a file is expected: a reader that opens it waits for a writer
// that never comes. A test that shows this must not hang itself, so the call
// runs aside and, when it is still waiting after the limit, the FIFO's write
// end is opened and closed once to let it go on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace kyvfifo {

inline bool MakeFifo(const std::string& aName) { return ::mkfifo(aName.c_str(), 0600) == 0; }

// True when aCall ended by itself within aLimitMs; its exception, if any,
// comes out of here either way.
inline bool EndsWithoutWaiting(const std::string& aFifo, const std::function<void()>& aCall,
                               int aLimitMs = 5000) {
  auto done = std::async(std::launch::async, aCall);
  bool inTime = done.wait_for(std::chrono::milliseconds(aLimitMs)) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    const int w = ::open(aFifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  done.get();
  return inTime;
}

}  // namespace kyvfifo
