// A TLS server on 127.0.0.1 with a freshly made self-signed certificate, which no client
// trusts: it accepts connections, tries the handshake and closes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace quilnex::testing {

class UntrustedTlsPeer {
 public:
  UntrustedTlsPeer();
  ~UntrustedTlsPeer();
  UntrustedTlsPeer(const UntrustedTlsPeer&) = delete;
  UntrustedTlsPeer& operator=(const UntrustedTlsPeer&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  void* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace quilnex::testing
