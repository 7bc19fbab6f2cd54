// Owners for the C handles of GLib, GObject and Xlib: each frees what it holds when it goes,
// so an early return or a failed call in the middle of a function leaks nothing and frees
// nothing twice. The header includes neither library (the free functions are called out of
// line): a file that uses only one of them is not made to parse the other.
//
// The GLib owners are defined in handles.cpp and the Xlib one in x11.cpp, so a program that
// uses only GLib (the probe) does not load libX11 for them.
#pragma once

#include <string>
#include <utility>

// As GLib declares them.
struct _GError;
typedef struct _GError GError;  // NOLINT(modernize-use-using)
struct _GVariant;
typedef struct _GVariant GVariant;  // NOLINT(modernize-use-using)

namespace quilnex::platform {

// One handle of type T, freed with Free{}(pointer) when the owner goes or is given another.
// Move-only: the handle has one owner.
template <class T, class Free>
class Owned {
 public:
  Owned() = default;
  // Takes over `adopted` (a handle that a call handed over and that is now ours to free).
  explicit Owned(T* adopted) noexcept : p_(adopted) {}
  Owned(Owned&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Hands the handle over to the caller, who frees it from then on.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* adopted = nullptr) noexcept {
    if (T* old = std::exchange(p_, adopted)) Free{}(old);
  }
  // For a call that hands its handle back through a pointer argument: frees what was held
  // and lets the call write the new one here.
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// Calls `F` on a handle: Owned<GVariant, FreeWith<g_variant_unref>>.
template <auto F>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    F(p);
  }
};

struct GFreeFn {
  void operator()(void* p) const noexcept;
};
struct XFreeFn {
  void operator()(void* p) const noexcept;
};
struct GVariantUnrefFn {
  void operator()(GVariant* v) const noexcept;
};

// Memory that GLib hands over and g_free frees (strings, ranges, arrays).
template <class T>
using GFreed = Owned<T, GFreeFn>;
using GChars = GFreed<char>;

// Memory that Xlib hands over and XFree frees (properties, names, window lists, hints).
template <class T>
using XFreed = Owned<T, XFreeFn>;

// A GVariant reference (a call's answer, a value read out of one).
using GVariantRef = Owned<GVariant, GVariantUnrefFn>;

// The text of a string that GLib handed over ("" for none); the string is freed.
std::string take_string(char* handed_over);

namespace detail {
void gobject_unref(void* p) noexcept;
void gobject_ref(void* p) noexcept;
}  // namespace detail

// A reference to a GObject (T is the object's C type: AtspiAccessible, GDBusConnection,
// WebKitWebView...). Made from a reference a call handed over (`GRef<T>(p)`, "transfer
// full") or, with GRef<T>::ref, a new reference to an object only lent ("transfer none").
// A copy takes a reference of its own.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* adopted) noexcept : p_(adopted) {}
  static GRef ref(T* lent) noexcept {
    if (lent) detail::gobject_ref(lent);
    return GRef(lent);
  }
  GRef(const GRef& other) noexcept : p_(other.p_) {
    if (p_) detail::gobject_ref(p_);
  }
  GRef& operator=(const GRef& other) noexcept {
    if (this != &other) reset(ref(other.p_).release());
    return *this;
  }
  GRef(GRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~GRef() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  friend bool operator==(const GRef& a, const GRef& b) noexcept { return a.p_ == b.p_; }

  // Hands the reference over to the caller, who drops it from then on.
  [[nodiscard]] T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* adopted = nullptr) noexcept {
    if (T* old = std::exchange(p_, adopted)) detail::gobject_unref(old);
  }
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// The error a GLib call reports through its last argument (`call(..., err.out())`),
// freed when the holder goes or the next call is given it.
class GErrorHolder {
 public:
  GErrorHolder() = default;
  GErrorHolder(const GErrorHolder&) = delete;
  GErrorHolder& operator=(const GErrorHolder&) = delete;
  ~GErrorHolder() { clear(); }

  // Clears any earlier error and lets a call write one.
  GError** out() noexcept {
    clear();
    return &e_;
  }
  GError* get() const noexcept { return e_; }
  explicit operator bool() const noexcept { return e_ != nullptr; }
  // The error's message; "unknown error" when there is none or it has no message.
  std::string message() const;
  // The message, and the error cleared.
  std::string take();
  void clear() noexcept;

 private:
  GError* e_ = nullptr;
};

}  // namespace quilnex::platform
