#include "engine/proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/build_settings.hpp"
#include "base/async/runtime.hpp"
#include "base/http/client.hpp"
#include "base/text.hpp"
#include "host.hpp"
#include "test_support.hpp"

extern char** environ;

namespace quorvel::providers {
namespace {

using testing::free_port;
using testing::ProxyProcess;

// The maker's domains are a build setting; the tests take whichever this build has.
std::string maker(std::size_t i) {
  static_assert(base::build::kMakerDomains.size() == 3,
                "the maker has three domains (an older build folder may need its CMakeCache.txt removed)");
  return std::string(base::build::kMakerDomains[i]);
}

TEST(ProxyRule, MessagesInOrder) {
  constexpr std::string_view kNotUrl = "the proxy is not a URL";
  constexpr std::string_view kScheme = "the proxy must be an http, https, socks5 or socks5h URL";
  constexpr std::string_view kHostPort = "the proxy needs a host and a port";
  constexpr std::string_view kPath = "the proxy URL takes no path, query or fragment";
  constexpr std::string_view kMaker = "Quorvel provides no proxy: use your own VPN or proxy";
  const std::pair<std::string, std::string_view> failures[] = {
      {"127.0.0.1:8080", kNotUrl},
      {"http://proxy.example:8080/" + std::string(2049 - 26, 'a'), kNotUrl},  // 2049 bytes
      {"localhost:8080", kScheme},
      {"ftp://proxy.example:21", kScheme},
      {"socks5://proxy.example", kHostPort},
      {"socks5h:///x", kHostPort},
      {"http://proxy.example:3128/path", kPath},
      {"http://proxy.example:3128?", kPath},
      {"http://proxy.example:3128#", kPath},
      {"http://" + maker(0) + ":3128", kMaker},
      {"http://edge." + maker(1), kMaker},
      {"socks5://EDGE." + base::to_upper_ascii(maker(2)) + ".:1080", kMaker},
  };
  for (const auto& [text, message] : failures) {
    const auto r = parse_proxy_setting(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), base::engine_error_new(base::ErrorKind::InvalidRequest, message)) << text;
  }
}

TEST(ProxyRule, NormalForms) {
  struct Case {
    std::string text, full, display;
  };
  const Case cases[] = {
      {"  http://Proxy.Example  ", "http://proxy.example:80", "http://proxy.example:80"},
      {"https://proxy.example/", "https://proxy.example:443", "https://proxy.example:443"},
      {"socks5h://u:p%40ss@proxy.example:1080", "socks5h://u:p%40ss@proxy.example:1080", "socks5h://proxy.example:1080"},
      {"http://user@[::1]:3128", "http://user@[::1]:3128", "http://[::1]:3128"},
      {"http://:secret@10.0.0.1:3128", "http://:secret@10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"http://not" + maker(0) + ":1", "http://not" + maker(0) + ":1", "http://not" + maker(0) + ":1"},
      {"http://proxy.example.:8080", "http://proxy.example.:8080", "http://proxy.example.:8080"},
  };
  for (const auto& c : cases) {
    const auto r = parse_proxy_setting(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(r->full_url, c.full);
    EXPECT_EQ(r->display_url, c.display);
  }
}

TEST(ProxySlot, LoadsTheSavedSetting) {
  ProviderHost host;
  EXPECT_EQ(*read_proxy_setting(host), ProxySetting{SystemProxy{}});

  store_proxy_setting(host, proxy_slot_from_saved(std::optional<base::SecretString>{}));
  EXPECT_EQ(*read_proxy_setting(host), ProxySetting{SystemProxy{}});

  store_proxy_setting(host, proxy_slot_from_saved(std::optional(base::SecretString("http://p.example:3128"))));
  EXPECT_EQ(std::get<CustomProxy>(*read_proxy_setting(host)).display_url, "http://p.example:3128");

  store_proxy_setting(host, proxy_slot_from_saved(std::optional(base::SecretString("http://" + maker(0) + ":1"))));
  EXPECT_EQ(read_proxy_setting(host).error(),
            base::engine_error_new(base::ErrorKind::Unavailable, "the saved proxy setting is invalid"));

  const auto store_error = base::engine_error_new(base::ErrorKind::Unavailable, "the credential store is unavailable");
  store_proxy_setting(host, proxy_slot_from_saved(std::unexpected(store_error)));
  EXPECT_EQ(read_proxy_setting(host).error(), store_error);
}

TEST(ProxySlot, CurlModes) {
  const ProxySetting custom = CustomProxy{"socks5h://u:p@p.example:1080", "socks5h://p.example:1080"};
  EXPECT_EQ(curl_proxy_for(custom, "https://api.example/v1"), (CurlProxy{CurlProxy::Mode::Url, "socks5h://u:p@p.example:1080"}));
  EXPECT_EQ(curl_proxy_for(custom, "http://localhost:11434/v1").mode, CurlProxy::Mode::None);
  EXPECT_EQ(curl_proxy_for(SystemProxy{}, "http://127.0.0.1:1/v1").mode, CurlProxy::Mode::None);
  EXPECT_EQ(curl_proxy_for(SystemProxy{}, "https://api.example/v1").mode, CurlProxy::Mode::Environment);
}

// A one-line HTTP server on 127.0.0.2 that records who connected and what was asked.
class TargetServer {
 public:
  TargetServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(0x7F000002);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TargetServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  struct Seen {
    std::string peer;
    std::string request;
  };
  [[nodiscard]] Seen last() {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void serve() {
    while (!stop_) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int c = ::accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const auto n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      {
        const std::lock_guard lock(mutex_);
        last_ = {ip, request};
      }
      constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!::write(c, kReply.data(), kReply.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  Seen last_;
};

boost::asio::awaitable<bool> get(base::http::HttpClient client, std::string url) {
  auto response = co_await base::http::http_request_to_url(client, base::http::Method::Get, url).fetch();
  co_return response.has_value();
}

// GET through the HTTP layer with the proxy the engine gives a request for `base`.
bool fetch(const std::string& url, const ProxySetting& setting, std::string_view base) {
  base::async::Runtime runtime;
  base::http::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.proxy = curl_proxy_for(setting, base);
  auto client = base::http::HttpClient::create(runtime.executor(), options);
  return client && runtime.block_on(get(*client, url)).value_or(false);
}

class ProxyPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0 || ::access("/usr/bin/microsocks", X_OK) != 0) {
      GTEST_FAIL() << "tinyproxy and microsocks are installed by scripts/install-deps";
    }
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    ::unsetenv("ALL_PROXY");
    ::unsetenv("all_proxy");
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    dir_ = std::filesystem::temp_directory_path() / ("qv-proxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    http_port_ = free_port();
    std::ofstream(dir_ / "tinyproxy.conf") << "Port " << http_port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\n"
                                           << "BasicAuth proxyuser secret\nMaxClients 8\nLogLevel Critical\n";
    http_ = std::make_unique<ProxyProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", (dir_ / "tinyproxy.conf").string()}, http_port_);
    socks_port_ = free_port();
    // Outgoing connections from 127.0.0.3, so the target can tell a proxied request apart.
    socks_ = std::make_unique<ProxyProcess>(
        std::vector<std::string>{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-b",
                                 "127.0.0.3", "-u", "sock user", "-P", "p@ss"},
        socks_port_);
  }
  void TearDown() override {
    http_.reset();
    socks_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::uint16_t http_port_ = 0, socks_port_ = 0;
  std::unique_ptr<ProxyProcess> http_, socks_;
  TargetServer target_;
};

TEST_F(ProxyPeers, RequestsTakeTheProxyTheSettingSays) {
  const std::string remote_base = "https://api.example/v1";
  const std::string target = "http://127.0.0.2:" + std::to_string(target_.port()) + "/probe";

  // Custom http proxy with percent-encoded credentials: the proxy adds its Via header.
  const auto http_proxy = parse_proxy_setting("http://proxyuser:secre%74@127.0.0.1:" + std::to_string(http_port_));
  ASSERT_TRUE(http_proxy.has_value());
  ::setenv("no_proxy", "127.0.0.2", 1);  // must not exempt the host from a custom proxy
  ASSERT_TRUE(fetch(target, *http_proxy, remote_base));
  EXPECT_NE(target_.last().request.find("Via:"), std::string::npos);
  ::unsetenv("no_proxy");

  // Custom socks5h proxy: the connection arrives from the proxy's outgoing address.
  const auto socks = parse_proxy_setting("socks5h://sock%20user:p%40ss@127.0.0.1:" + std::to_string(socks_port_));
  ASSERT_TRUE(socks.has_value());
  ASSERT_TRUE(fetch(target, *socks, remote_base));
  EXPECT_EQ(target_.last().peer, "127.0.0.3");

  // A loopback base bypasses every proxy, the environment's included.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ASSERT_TRUE(fetch(target, *socks, "http://127.0.0.1:11434/v1"));
  EXPECT_EQ(target_.last().request.find("Via:"), std::string::npos);
  EXPECT_NE(target_.last().peer, "127.0.0.3");

  // The system setting follows the environment: here, through tinyproxy.
  ::setenv("http_proxy", ("http://proxyuser:secre%74@127.0.0.1:" + std::to_string(http_port_)).c_str(), 1);
  ASSERT_TRUE(fetch(target, SystemProxy{}, remote_base));
  EXPECT_NE(target_.last().request.find("Via:"), std::string::npos);
  ::unsetenv("http_proxy");
}

}  // namespace
}  // namespace quorvel::providers
