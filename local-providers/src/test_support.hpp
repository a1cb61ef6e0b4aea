// Helpers shared by this library's tests.
#pragma once

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "process.hpp"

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

// The process's output as read_provider_output gives it, or nothing when `limit` passes first.
inline std::optional<ProviderOutput> output_within(base::async::Runtime& runtime, ProviderProcess& process,
                                                   std::chrono::milliseconds limit) {
  auto done = runtime.block_on(
      base::async::with_timeout(limit, read_provider_output(process.child, std::move(process.stdout_pipe))));
  if (!done || !*done) return std::nullopt;
  return std::move(**done);
}

}  // namespace quorvel::providers::testing
