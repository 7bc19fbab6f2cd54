/*
 * Asks the X server through X-Resource which client and process own a window, and falls back on
 * clearing the low bits of the window id. Calling open first settles whether client_of may query
 * at all and which mask the fallback clears.
 */
#include "platform/linux/x11_xres.h"

#include <X11/extensions/XRes.h>

#include "logging/logging.h"
#include "platform/linux/handles.h"
#include "platform/linux/x11.h"

namespace quilnex::platform::x11 {

namespace {
constexpr std::string_view kTarget = logging::targets::kClipboard;
}  // namespace

void ClientLookup::open(Display* d) {
  int xres_event = 0, xres_error = 0, xres_major = 0, xres_minor = 0;
  xres_ = XResQueryExtension(d, &xres_event, &xres_error) != 0 &&
          XResQueryVersion(d, &xres_major, &xres_minor) != 0 && (xres_major > 1 || (xres_major == 1 && xres_minor >= 2));
  if (xres_) {
    int n = 0;
    XFreed<XResClient> clients;
    // The mask is server-wide, so the first client's entry serves for all.
    if (XResQueryClients(d, &n, clients.out()) != 0 && n > 0 && clients) resource_mask_ = clients->resource_mask;
  } else {
    logging::info(kTarget, "Clipboard: no X-Resource extension 1.2; requests are told apart by their X client alone");
  }
}

ClientOf ClientLookup::client_of(Display* d, Window window) const {
  ClientOf c;
  if (xres_) {
    XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* values = nullptr;
    ErrorTrap trap(d);
    if (XResQueryClientIds(d, 1, &spec, &n, &values) == Success && values != nullptr) {
      for (long k = 0; k < n; ++k) {
        if (XResGetClientIdType(&values[k]) == XRES_CLIENT_ID_XID) c.base = values[k].spec.client;
        if (XResGetClientIdType(&values[k]) == XRES_CLIENT_ID_PID) {
          const pid_t pid = XResGetClientPid(&values[k]);
          // XRes reports -1 when it has no pid; unchecked, that would become 4294967295.
          if (pid > 0) c.pid = static_cast<std::uint32_t>(pid);
        }
      }
    }
    if (values != nullptr) XResClientIdsDestroy(n, values);
    (void)trap.sync();
  }
  // Reached without the extension and also when the query named no client: with mask 0x1FFFFF,
  // window 0x4A00007 gives base 0x4A00000.
  if (c.base == 0 && window != 0) c.base = window & ~resource_mask_;
  return c;
}

}  // namespace quilnex::platform::x11
