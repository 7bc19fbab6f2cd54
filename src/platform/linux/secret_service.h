// The data protection key in the session's Secret Service, through libsecret's asynchronous
// calls on a main context of our own, so that every step has a deadline: a keyring that
// waits for a password prompt or a bus that does not answer must not hold up the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/linux/seal.h"
#include "util/result.h"

namespace quilnex::platform::sealing {

// Asks the session's Secret Service for the key; with `create`, stores a new one when
// there is none. Answers the key, nothing (no key and no `create`), or why there is none.
//
// The service proxy is opened afresh for each look-up (not libsecret's shared instance),
// so that nothing of it stays bound to this call's main context afterwards.
util::Result<std::optional<Key>, std::string> secret_service_key(bool create, std::chrono::milliseconds budget);

// Whether this session has a bus to ask: GLib finds it from DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus. Without either it would try to start a bus of its own, which a
// key look-up must never do.
bool session_bus_present();

}  // namespace quilnex::platform::sealing
