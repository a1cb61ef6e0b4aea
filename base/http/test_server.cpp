// Test support only: the certificates are made with libcrypto here because no product code ever
// issues one; base/crypto stays the product's only user of the library.
#include "base/http/test_server.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>

#include <atomic>
#include <cstdlib>

namespace quorvel::base::http::testing {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// These deleters let unique_ptr own libcrypto objects, which must be released by the library's own
// free functions rather than by delete.
struct KeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// Ends the whole test process, so the helpers below need no error path and a caller never sees a
// half-built certificate.
[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "test certificates: %s failed\n", what);
  std::abort();
}

// `value` is in OpenSSL's configuration syntax. The context supplies the keys that "hash" and
// "keyid" are computed from, so `cert` needs its public key first. X509_add_ext stores a copy,
// which is why the extension is freed here afterwards.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) broken("an extension");
  X509_EXTENSION_free(extension);
}

// Leaves the certificate without issuer, extensions or signature, which the caller adds in that
// order. Version 2 means X.509 v3, as the field counts from zero, and v3 is what permits
// extensions. Validity starts an hour back to tolerate clock differences and runs for 30 days. The
// key remains the caller's.
CertPtr new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), 2) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) == nullptr || X509_set_pubkey(cert.get(), key) != 1 ||
      X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) != 1)
    broken("a certificate");
  return cert;
}

std::string pem_of(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) broken("PEM writing");
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied into the string before `bio` is freed on
  // return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

bool is_address(const std::string& name) {
  return name.find_first_not_of("0123456789.") == std::string::npos || name.find(':') != std::string::npos;
}

}  // namespace

// The root is finished first because the leaf takes its issuer name, key identifier and signature
// from it. The serial counter is atomic and shared by all calls, so certificates made in one
// process get different serials even when servers start on several threads.
TestCertificates make_test_certificates(const std::vector<std::string>& dns_names) {
  static std::atomic<long> serial{1};
  KeyPtr root_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  if (!root_key || !leaf_key) broken("key generation");

  CertPtr root = new_certificate(root_key.get(), "Quorvel test root", serial++);
  // Issuer and subject are the same name, which makes this a self-signed root.
  if (X509_set_issuer_name(root.get(), X509_get_subject_name(root.get())) != 1) broken("the root's issuer");
  add_extension(root.get(), root.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(root.get(), root.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(root.get(), root.get(), NID_subject_key_identifier, "hash");
  // X509_sign returns the signature's length, so zero is the failure value. Signing comes last
  // because the signature covers the extensions.
  if (X509_sign(root.get(), root_key.get(), EVP_sha256()) == 0) broken("signing the root");

  CertPtr leaf = new_certificate(leaf_key.get(), dns_names.empty() ? "localhost" : dns_names.front().c_str(), serial++);
  if (X509_set_issuer_name(leaf.get(), X509_get_subject_name(root.get())) != 1) broken("the issuer");
  std::string names;
  for (const auto& name : dns_names) names += (names.empty() ? "" : ",") + std::string(is_address(name) ? "IP:" : "DNS:") + name;
  add_extension(leaf.get(), root.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), root.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(leaf.get(), root.get(), NID_ext_key_usage, "serverAuth");
  // "always" makes this fail unless the root already carries its subject key identifier.
  add_extension(leaf.get(), root.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) add_extension(leaf.get(), root.get(), NID_subject_alt_name, names);
  if (X509_sign(leaf.get(), root_key.get(), EVP_sha256()) == 0) broken("signing the certificate");

  return TestCertificates{
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, root.get()); }),
      pem_of([&](BIO* bio) { return PEM_write_bio_X509(bio, leaf.get()); }),
      pem_of([&](BIO* bio) {
        // No cipher is given, so the key is written unencrypted and loads without a password.
        return PEM_write_bio_PrivateKey(bio, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

// Names compare without regard to case, and the first match wins when a header is repeated. The
// casts keep std::tolower from receiving a negative value, which would be undefined.
std::optional<std::string> TestServer::Request::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (header.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(header.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return header.value;
  }
  return std::nullopt;
}

std::string TestServer::head(unsigned status, const std::vector<Header>& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " +
                     std::string(beast::http::obsolete_reason(beast::http::int_to_status(status))) + "\r\n";
  for (const auto& header : headers) text += header.name + ": " + header.value + "\r\n";
  return text + "\r\n";
}

// Head and body stay separate parts so that a HEAD request can be answered with the first alone.
// The length is taken before `body` is moved away.
TestServer::Reply TestServer::reply(unsigned status, std::string body, std::vector<Header> headers) {
  headers.push_back({"Content-Length", std::to_string(body.size())});
  headers.push_back({"Connection", "close"});
  return Reply{{head(status, headers), std::move(body)}};
}

// Coroutines all run on the one thread inside `context.run()`; the test's thread shares only
// `requests` and `closed` with them, hence the mutex. `context` is declared before `acceptor`,
// which is built from it.
struct TestServer::Impl {
  Handler handler;
  asio::io_context context;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{context};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Request> requests;  // under mu
  std::size_t closed = 0;         // under mu

  // Serves a single request on a plain socket or a TLS stream alike; closing the connection is
  // left to `session`.
  template <class Stream>
  asio::awaitable<void> answer(Stream& stream) {
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> message;
    boost::system::error_code ec;
    co_await beast::http::async_read(stream, buffer, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    Request request{std::string(message.method_string()), std::string(message.target()), {}, message.body()};
    for (const auto& field : message) request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    // The request is recorded before this call and the lock is released, so a handler may itself
    // call `requests()`. It runs on the server's only thread, so a handler that blocks holds up
    // every connection.
    Reply reply = handler(request);
    if (request.method == "HEAD" && reply.parts.size() > 1) reply.parts.resize(1);
    asio::steady_timer timer(context);
    for (std::size_t i = 0; i < reply.parts.size(); ++i) {
      // Pauses fall between parts only: three parts with a 50 ms pause take two waits, about 100
      // ms.
      if (i > 0 && reply.pause.count() > 0) {
        timer.expires_after(reply.pause);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      co_await asio::async_write(stream, asio::buffer(reply.parts[i]), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
    if (!reply.hold_open) co_return;
    // Until the client goes away.
    char byte = 0;
    for (;;) {
      // Whatever the client still sends is discarded; the read fails once the connection ends, and
      // that ends the loop.
      co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    {
      // Counting under the lock keeps `wait_for_closed` from missing the change between its check
      // and its sleep. Only held-open connections whose parts were all written get here.
      std::lock_guard lock(mu);
      ++closed;
    }
    cv.notify_all();
  }

  asio::awaitable<void> session(tcp::socket socket) {
    if (!tls) {
      co_await answer(socket);
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A client that rejects the certificate ends here, so its request never appears in `requests`.
    if (ec) co_return;
    co_await answer(stream);
    // close_notify, so a body that ends with the connection is whole; the client's own
    // close_notify is awaited briefly.
    // The guard may have fired already when the shutdown completes: `done` keeps it off the
    // stream once the session is over.
    auto done = std::make_shared<bool>(false);
    asio::steady_timer guard(context);
    guard.expires_after(std::chrono::milliseconds(200));
    // `done` is captured by value because this handler can run after the session's frame, and
    // `stream` with it, is gone.
    guard.async_wait([&stream, done](const boost::system::error_code& e) {
      boost::system::error_code ignored;
      if (!e && !*done) stream.next_layer().cancel(ignored);
    });
    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
    *done = true;
    guard.cancel();
  }

  // Each connection gets a coroutine of its own, so a stalled or held-open one doesn't delay the
  // next.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(context, session(std::move(socket)), asio::detached);
    }
  }
};

// The socket is listening and `port_` is known before the thread starts, so clients can connect as
// soon as the constructor returns. `accept_loop` is spawned before `run()`, which would return at
// once with no work. When certificates are supplied, `options.names` goes unused.
TestServer::TestServer(Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  if (options.tls) {
    certificates_ = options.certificates ? std::move(*options.certificates) : make_test_certificates(options.names);
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(certificates_.cert_pem));
    impl_->tls->use_private_key(asio::buffer(certificates_.key_pem), asio::ssl::context::pem);
  }
  // Port 0 asks the system for a free port, so servers can run side by side; the real number is
  // read back after binding.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  thread_ = std::thread([impl = impl_] { impl->context.run(); });
}

// Open sessions are abandoned, not finished. The join still waits for a handler that is running.
TestServer::~TestServer() {
  impl_->context.stop();
  thread_.join();
}

NetworkOverrides TestServer::overrides_for(const std::string& host, std::uint16_t port) const {
  NetworkOverrides overrides;
  overrides.connect_to.push_back({host, port, "127.0.0.1", port_});
  // A plain server leaves the trusted roots at their default.
  if (impl_->tls) overrides.trusted_roots_pem = certificates_.ca_pem;
  return overrides;
}

// Returns a copy taken under the lock, so later requests don't change what the caller holds.
std::vector<TestServer::Request> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// `count` is a total since the server started: after waiting for 1, the next client is awaited
// with 2. Returns at once if the total is already reached, and false when `limit` passes first.
bool TestServer::wait_for_closed(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->closed >= count; });
}

}  // namespace quorvel::base::http::testing
