// A program's JSON-RPC output read through the session (line framing, lossy decoding, parsing,
// each notification served) beside a plain copy of the same bytes out of the same kind of pipe,
// read through the same 8 KiB buffer. The ratio of the two rates is the cost of the session.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/fd.hpp"
#include "jsonrpc.hpp"

namespace {

using namespace quorvel;
namespace asio = boost::asio;

constexpr std::size_t kStreamBytes = 16 << 20;

// Agent-message deltas as a program streams them, then the answer to request 1.
std::string program_output() {
  std::string delta;
  for (std::size_t i = 0; i < 160; ++i) delta += static_cast<char>('a' + i % 26);
  const std::string line = R"({"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"delta":")" + delta +
                           R"(","itemId":"msg_1","threadId":"t","turnId":"u"}})" + "\n";
  std::string out;
  while (out.size() < kStreamBytes) out += line;
  out += R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n";
  return out;
}

struct Pipe {
  base::UniqueFd read;
  base::UniqueFd write;
  Pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) std::abort();
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Writes `bytes` into the pipe and closes it, on a thread of its own.
std::thread feed(base::UniqueFd out, const std::string& bytes) {
  return std::thread([fd = std::move(out), &bytes] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
}

[[gnu::noinline]] asio::awaitable<bool> session_request(providers::ChildStdio stdio) {
  providers::JsonRpcSession session =
      providers::new_jsonrpc_session(co_await asio::this_coro::executor, std::move(stdio));
  providers::NoopPeerHandler handler;
  auto reply = co_await providers::jsonrpc_request(session, "turn/start", nullptr, handler);
  co_return reply && *reply;
}

[[gnu::noinline]] asio::awaitable<std::size_t> plain_copy(base::UniqueFd in) {
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, in.release());
  std::array<char, providers::kLineReadBuffer> buffer{};
  std::string copy;
  for (;;) {
    auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    copy.append(buffer.data(), n);
  }
  co_return copy.size();
}

void BM_SessionLines(benchmark::State& state) {
  const std::string output = program_output();
  base::async::Runtime runtime({.task_threads = 1});
  for (auto _ : state) {
    Pipe from_program;
    Pipe to_program;
    std::thread writer = feed(std::move(from_program.write), output);
    // The program's input: the request is written there and never read back.
    std::thread drain([fd = std::move(to_program.read)] {
      std::array<char, 4096> sink{};
      while (::read(fd.get(), sink.data(), sink.size()) > 0) {
      }
    });
    auto answered = runtime.block_on(session_request(
        providers::ChildStdio{.stdin_pipe = std::move(to_program.write), .stdout_pipe = std::move(from_program.read)}));
    if (!answered || !*answered) state.SkipWithError("the session did not get its answer");
    writer.join();
    drain.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_SessionLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainPipeCopy(benchmark::State& state) {
  const std::string output = program_output();
  base::async::Runtime runtime({.task_threads = 1});
  for (auto _ : state) {
    Pipe from_program;
    std::thread writer = feed(std::move(from_program.write), output);
    auto copied = runtime.block_on(plain_copy(std::move(from_program.read)));
    if (!copied || *copied != output.size()) state.SkipWithError("the copy lost bytes");
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output.size()));
}
BENCHMARK(BM_PlainPipeCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
