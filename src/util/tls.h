// What the program's TLS connections (the HTTP helper's and the recognition WebSocket's)
// trust and speak: the system's certificate authorities, or only those of one file, and
// TLS 1.2 at the least on both.
#pragma once

#include <string>

namespace quilnex::util::tls {

// The certificate authorities trusted from now on: only those in `pem_file`, or the
// system's when it is empty (the default). Only tests set it, to trust an authority of
// their own; it is no setting a user or the environment can reach. Thread-safe.
void set_ca_file(std::string pem_file);
std::string ca_file();

}  // namespace quilnex::util::tls
