/*
 * Keeps one process-wide path behind a mutex; readers get a copy made under the lock.
 */
#include "util/tls.h"

#include <mutex>

namespace quilnex::util::tls {
namespace {

std::mutex g_mu;
std::string& g_ca_file() {
  // Never freed, so it outlives static destructors.
  static std::string* file = new std::string;
  return *file;
}

}  // namespace

void set_ca_file(std::string pem_file) {
  std::lock_guard lock(g_mu);
  g_ca_file() = std::move(pem_file);
}

std::string ca_file() {
  std::lock_guard lock(g_mu);
  return g_ca_file();
}

}  // namespace quilnex::util::tls
