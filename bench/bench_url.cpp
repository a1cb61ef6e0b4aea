// Parsing speed of the URL kit on the kinds of addresses the application meets.
#include <benchmark/benchmark.h>

#include <string_view>

#include "base/url.hpp"

namespace {

void parse(benchmark::State& state, std::string_view text) {
  for (auto _ : state) {
    auto url = quorvel::base::Url::parse(text);
    benchmark::DoNotOptimize(url);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK_CAPTURE(parse, chat_page, std::string_view("https://chat.quorvel.example/c/0193a1b2-7c3d?tab=keys#top"));
BENCHMARK_CAPTURE(parse, loopback_server, std::string_view("http://127.0.0.1:11434/v1"));
BENCHMARK_CAPTURE(parse, proxy_with_credentials, std::string_view("socks5h://user:pa%20ss@proxy.example.net:1080"));
BENCHMARK_CAPTURE(parse, ipv6, std::string_view("http://[2001:db8::ffff:1.2.3.4]:8080/"));
BENCHMARK_CAPTURE(parse, dot_segments, std::string_view("https://h.example/a/./b/../c/%2e%2E/d/e/f/g/../h?x=1"));
BENCHMARK_CAPTURE(parse, idna, std::string_view("https://b\xC3\xBC" "cher.example/"));

}  // namespace

BENCHMARK_MAIN();
