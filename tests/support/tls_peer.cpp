/*
 * Makes a test authority and its certificates at first use, then runs loopback TLS servers that
 * each present one of them. The TlsPeer constructor prepares the context and the socket before it
 * starts an accept thread, which gives each connection a thread running serve(): handshake, then a
 * relay to a plain server if one is set. Both loops poll in 50 ms steps to notice stop_. The
 * destructor joins the accept thread, then the connection threads, and only then frees the context
 * they use.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <stdexcept>

#include "support/temp_dir.h"

namespace quilnex::testing {
namespace {

constexpr long kDay = 24 * 3600;

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("bad certificate extension");
  // X509_add_ext stores a copy, so ext must still be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A version 3 certificate for `key`, valid from `from` to `until` seconds from now, signed
// by `issuer_key` (with `issuer`'s name; its own for a null issuer).
X509* make_certificate(EVP_PKEY* key, const char* common_name, const char* alt_names, long from, long until,
                       X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), until);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quilnex tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject must be filled in before the
  // issuer name is copied from it.
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Null alt_names selects an authority's extensions, anything else a server's.
  if (alt_names == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, which therefore has to be set already.
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, alt_names);
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  if (X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  return cert;
}

// The test authority and the peers' certificates, made once per test program. The peers'
// key is RSA, so that a peer kept to TLS 1.0 can use RSA key exchange, which signs nothing
// with the old hashes: what refuses it then is the client's protocol floor alone.
struct Authority {
  TempDir dir;
  std::string file;
  EVP_PKEY* peer_key = nullptr;
  std::map<PeerCertificate, X509*> certificates;

  Authority() {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    peer_key = EVP_RSA_gen(2048);
    if (ca_key == nullptr || peer_key == nullptr) throw std::runtime_error("cannot make test keys");
    // Starts a day back, so that the peers' certificates that begin an hour ago fall within the
    // authority's own validity.
    X509* ca = make_certificate(ca_key, "Quilnex test authority", nullptr, -kDay, 30 * kDay, nullptr, nullptr, 1);
    const char* right = "IP:127.0.0.1,DNS:localhost";
    certificates[PeerCertificate::RightHost] = make_certificate(peer_key, "localhost", right, -3600, kDay, ca, ca_key, 2);
    certificates[PeerCertificate::OtherHost] =
        make_certificate(peer_key, "elsewhere.invalid", "DNS:elsewhere.invalid", -3600, kDay, ca, ca_key, 3);
    // Name and issuer are those of RightHost; the dates run from two days ago to one day ago, so
    // the validity period is what a client should object to.
    certificates[PeerCertificate::Expired] = make_certificate(peer_key, "localhost", right, -2 * kDay, -kDay, ca, ca_key, 4);
    certificates[PeerCertificate::NotYetValid] =
        make_certificate(peer_key, "localhost", right, kDay, 2 * kDay, ca, ca_key, 5);
    X509* own = make_certificate(peer_key, "localhost", right, -3600, kDay, nullptr, nullptr, 6);
    certificates[PeerCertificate::SelfSigned] = own;
    file = (dir.path() / "test-authority.pem").string();
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr || PEM_write_X509(f, ca) != 1) throw std::runtime_error("cannot write the test authority");
    std::fclose(f);
    // The issued certificates hold the authority's name and signature, not a pointer to it, so ca
    // can go once the file is written.
    X509_free(ca);
    EVP_PKEY_free(ca_key);
  }
};

Authority& authority() {
  // Initialised once even if several threads arrive together, and never destroyed, so the key and
  // certificates outlast every peer.
  static Authority* a = new Authority;
  return *a;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

const std::string& test_authority_file() { return authority().file; }

TlsPeer::TlsPeer(TlsPeerOptions options) : options_(options) {
  Authority& a = authority();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own reference, so freeing it leaves the authority's certificate intact
  // for the next peer.
  SSL_CTX_use_certificate(ctx, a.certificates.at(options.certificate));
  SSL_CTX_use_PrivateKey(ctx, a.peer_key);
  if (options.min_version != 0) SSL_CTX_set_min_proto_version(ctx, options.min_version);
  if (options.max_version != 0) SSL_CTX_set_max_proto_version(ctx, options.max_version);
  // A maximum of TLS1_VERSION (0x0301) lies below TLS1_2_VERSION (0x0303) and comes here; 0 means
  // no bound and must not.
  if (options.max_version != 0 && options.max_version < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "AES128-SHA:AES256-SHA:@SECLEVEL=0");
  }
  ctx_ = ctx;

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
    throw std::runtime_error("cannot listen");
  }
  // The bind left the port at 0, so the kernel chose a free one; it has to be asked which.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  // Started last, since the thread uses the listening socket and the context at once.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // A timeout or an error leads back to the check of stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

void TlsPeer::serve(int fd) {
  // OpenSSL writes with write(): a client that went away would raise SIGPIPE. Blocked on
  // this thread, the write fails instead, and the pending signal ends with the thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Bounds each wait for a silent client, so one that connects and sends nothing can't hold up the
  // destructor's join for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    // With no forward port, or a failed connect, backend is -1 and the relay loop is skipped.
    int backend = options_.forward_to != 0 ? connect_loopback(options_.forward_to) : -1;
    // Both ways until either side ends or the peer is stopped.
    char buf[16 * 1024];
    bool open = backend >= 0;
    while (open && !stop_) {
      pollfd p[2] = {{fd, POLLIN, 0}, {backend, POLLIN, 0}};
      // Bytes OpenSSL has already decrypted no longer make fd readable, so polling would wait for
      // nothing. When the poll is skipped, revents stay 0 and only the client's side is read.
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        int n = SSL_read(ssl, buf, sizeof buf);
        // A partial send ends the relay; the rest is not retried.
        if (n <= 0 || ::send(backend, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        ssize_t n = ::recv(backend, buf, sizeof buf, 0);
        if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) open = false;
      }
    }
    if (backend >= 0) ::close(backend);
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ::close(fd);
}

TlsPeer::~TlsPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // The accept thread has ended, so connections_ can no longer grow and is read without mu_.
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

}  // namespace quilnex::testing
