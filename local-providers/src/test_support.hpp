// Helpers shared by this library's tests.
#pragma once

#include <chrono>
#include <thread>

namespace quorvel::providers::testing {

// Polls `done` every few milliseconds for up to ten seconds.
template <class F>
bool eventually(F done) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace quorvel::providers::testing
