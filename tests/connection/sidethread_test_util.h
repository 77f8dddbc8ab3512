// Helpers of the side-thread tests: a thread-safe log of the events a worker
// fired, with their ticks, that a test can wait on.
#pragma once


#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_ticks.h"
#include "tests/support/kyv_test_socket.h"

namespace sidetest {

struct LoggedEvent {
  std::string text;
  TTzqTick32 tick;
};

class EventLog {
 public:
  void Add(const std::string& aText) {
    {
      std::lock_guard<std::mutex> lock(m_);
      events_.push_back({aText, GetTicks()});
    }
    cv_.notify_all();
  }
  void Add(const std::u16string& aText) { Add(UnicodeToUtf8(aText)); }

  void Clear() {
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
  }
  std::vector<LoggedEvent> Events() const {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> r;
    for (const auto& e : Events()) r.push_back(e.text);
    return r;
  }
  size_t CountPrefix(const std::string& aPrefix) const {
    size_t n = 0;
    for (const auto& e : Events())
      if (e.text.rfind(aPrefix, 0) == 0) ++n;
    return n;
  }
  // Waits until aCount events start with aPrefix; false on time-out.
  bool WaitPrefix(const std::string& aPrefix, size_t aCount = 1, int aTimeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), [&] {
      size_t n = 0;
      for (const auto& e : events_)
        if (e.text.rfind(aPrefix, 0) == 0) ++n;
      return n >= aCount;
    });
  }
  // The first event starting with aPrefix, or an empty one.
  LoggedEvent First(const std::string& aPrefix) const {
    for (const auto& e : Events())
      if (e.text.rfind(aPrefix, 0) == 0) return e;
    return {};
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<LoggedEvent> events_;
};

// A loopback port on which nothing listens (bound, then closed).
inline int ClosedLoopbackPort() {
  int s = KyvSocket(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  kyv_socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  KyvCloseSocket(s);
  return ntohs(a.sin_port);
}

inline bool WaitUntil(const std::function<bool()>& aCond, int aTimeoutMs = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  while (!aCond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace sidetest
