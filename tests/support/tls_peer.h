// TLS servers on 127.0.0.1 for the tests, with certificates from a test authority made
// afresh in each test program (keys and certificates exist only in memory and in a private
// temporary folder; nothing is checked in). A client made to trust the authority's file
// (util::tls::set_ca_file) finds out whether each check of its own holds: the host name,
// the validity period, the protocol version.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quilnex::testing {

enum class PeerCertificate {
  RightHost,    // issued by the test authority for 127.0.0.1 and localhost, valid now
  OtherHost,    // issued by it, valid now, for another host name only
  Expired,      // issued by it for the right host; expired yesterday
  NotYetValid,  // issued by it for the right host; valid from tomorrow
  SelfSigned,   // for the right host, signed by its own key: nobody vouches for it
};

// The test authority's certificate as a PEM file, made at the first call.
const std::string& test_authority_file();

struct TlsPeerOptions {
  PeerCertificate certificate = PeerCertificate::RightHost;
  // The protocol versions the peer speaks (TLS1_VERSION, TLS1_1_VERSION, ...); 0 leaves the
  // bound to OpenSSL. A peer kept below TLS 1.2 also takes the old ciphers and signatures
  // (security level 0): on this side only, so that the client's own floor is what refuses.
  int min_version = 0;
  int max_version = 0;
  // After the handshake, the bytes go both ways between the client and this port on
  // 127.0.0.1 (a plain test server); 0 closes the connection after the handshake.
  std::uint16_t forward_to = 0;
};

class TlsPeer {
 public:
  explicit TlsPeer(TlsPeerOptions options = {});
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;
  std::uint16_t port() const { return port_; }
  // How many handshakes were completed.
  int handshakes() const { return handshakes_; }

 private:
  void serve(int fd);

  TlsPeerOptions options_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  void* ctx_ = nullptr;
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace quilnex::testing
