/*
 * Runs a websocket server on the loopback address for tests. One thread accepts sockets and gives
 * each its own session thread, which opens the connection, runs the test's callback if that
 * succeeds, and then shuts the socket down. Connections and session threads are recorded under one
 * mutex, while the counter and the stop flag are atomic. Destruction stops the accepting thread
 * first, then wakes and joins the sessions. A helper at the end makes short-lived certificates
 * with the openssl command for TLS tests.
 */
#include "platform/net/test_server.hpp"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "platform/net/detail/test_connection.hpp"

namespace quorvel::platform::net::testing {

namespace detail {

std::shared_ptr<TestConnection> make_plain_connection(asio::ip::tcp::socket socket, std::size_t max_message) {
  return std::make_shared<Connection<asio::ip::tcp::socket>>(nullptr, max_message, std::move(socket));
}

}  // namespace detail

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace

struct WebSocketTestServer::Impl {
  // Shared by all session threads, so with several clients it can run on more than one thread at
  // once.
  Session session;
  ServerOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Null for a plain server; it decides both the connection kind and the scheme in address().
  std::shared_ptr<void> tls;
  std::atomic<std::size_t> accepted{0};
  std::atomic<bool> stopping{false};
  std::thread accept_thread;
  std::mutex mutex;
  // Every connection stays open until the end, so its socket number is never reused meanwhile.
  std::vector<std::pair<std::shared_ptr<ServerConnection>, int>> connections;
  std::vector<std::thread> sessions;

  void serve(std::shared_ptr<detail::TestConnection> connection) {
    std::lock_guard lock(mutex);
    const int socket = connection->native_socket();
    connections.emplace_back(connection, socket);
    // The raw pointer stays valid because connections holds a shared owner until Impl is
    // destroyed, after the threads are joined.
    sessions.emplace_back([this, connection = connection.get(), socket] {
      if (connection->open(options)) {
        // Counted only after a completed upgrade, so refused clients and failed handshakes do not
        // show in connections().
        accepted.fetch_add(1);
        session(*connection);
      }
      // The session's end drops the connection.
      ::shutdown(socket, SHUT_RDWR);
    });
  }

  void accept_loop() {
    while (!stopping.load()) {
      boost::system::error_code error;
      tcp::socket socket(io);
      acceptor.accept(socket, error);
      // The flag is checked again because it may have been set while accept was blocked.
      if (error || stopping.load()) return;
      const std::size_t limit = options.max_message_bytes;
      serve(tls ? detail::make_tls_connection(std::move(socket), tls, limit)
                : detail::make_plain_connection(std::move(socket), limit));
    }
  }
};

WebSocketTestServer::WebSocketTestServer(Session session, ServerOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->session = std::move(session);
  impl_->options = std::move(options);
  if (!impl_->options.certificate_pem.empty()) {
    impl_->tls = detail::make_tls_server_context(impl_->options.certificate_pem, impl_->options.key_pem);
  }
  // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // Started last, when the acceptor already listens and the session and options are in place.
  impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

WebSocketTestServer::~WebSocketTestServer() {
  // The flag is set before the shutdown, so the accept loop finds it set when it wakes.
  impl_->stopping.store(true);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended no connection can be added, so the pass below reaches every one.
  impl_->accept_thread.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(impl_->mutex);
    // Wakes sessions blocked in a read or write; without it the joins could wait forever. The
    // threads are swapped out so that joining happens without the lock.
    for (const auto& [connection, socket] : impl_->connections) ::shutdown(socket, SHUT_RDWR);
    sessions.swap(impl_->sessions);
  }
  for (std::thread& session : sessions) session.join();
}

std::uint16_t WebSocketTestServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WebSocketTestServer::address(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::size_t WebSocketTestServer::connections() const { return impl_->accepted.load(); }

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool run_quietly(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // True only for a normal exit with code 0; a failed launch or death by a signal counts as
  // failure.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Makes a test CA, then a server key and request, and signs the request with that CA. Any failure
// gives an empty result.
TestCertificates make_test_certificates(const std::string& dns_name) {
  // mkdtemp replaces the six X characters in place, so the string must be writable.
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-certs-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) return {};
  const std::filesystem::path dir(made);
  const std::string d = dir.string();
  const std::string ext = d + "/ext.cnf";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=DNS:" << dns_name << ",IP:127.0.0.1\n"
                     << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                     << "extendedKeyUsage=serverAuth\n";
  // The chain stops at the first failure, as the signing step needs the files of both earlier
  // ones.
  const bool ok =
      run_quietly(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
          "/CN=QuorvelTestCA"
          " -keyout " +
          d + "/ca.key -out " + d + "/ca.pem") &&
      run_quietly("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + dns_name +
                  " -keyout " + d + "/server.key -out " + d + "/server.csr") &&
      run_quietly("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + "/server.pem");
  TestCertificates out;
  // The files are read into memory before their directory is removed.
  if (ok) out = {read_file(dir / "ca.pem"), read_file(dir / "server.pem"), read_file(dir / "server.key")};
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return out;
}

}  // namespace quorvel::platform::net::testing
