// The GLib and GObject halves of handles.h (XFreeFn is in x11.cpp, beside the rest of Xlib).
#include "platform/linux/handles.h"

#include <glib-object.h>

namespace quilnex::platform {

void GFreeFn::operator()(void* p) const noexcept { g_free(p); }
void GVariantUnrefFn::operator()(GVariant* v) const noexcept { g_variant_unref(v); }

std::string take_string(char* handed_over) {
  GChars owned(handed_over);
  return owned ? std::string(owned.get()) : std::string();
}

namespace detail {
void gobject_unref(void* p) noexcept { g_object_unref(p); }
void gobject_ref(void* p) noexcept { g_object_ref(p); }
}  // namespace detail

std::string GErrorHolder::message() const {
  return e_ && e_->message ? std::string(e_->message) : std::string("unknown error");
}

std::string GErrorHolder::take() {
  std::string out = message();
  clear();
  return out;
}

void GErrorHolder::clear() noexcept { g_clear_error(&e_); }

}  // namespace quilnex::platform
