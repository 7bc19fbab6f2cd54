#include "platform/linux/secret_service.h"

#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/handles.h"

namespace quilnex::platform::sealing {
namespace {

constexpr const char* kKeyLabel = "Quilnex data protection key";

// After a cancel, how long an operation may take to report that it stopped.
constexpr std::chrono::milliseconds kCancelGrace{500};

const SecretSchema* key_schema() {
  static const SecretSchema* const schema = [] {
    auto* s = new SecretSchema{};
    s->name = "com.quilnex.app.DataProtection";
    s->flags = SECRET_SCHEMA_NONE;
    s->attributes[0] = SecretSchemaAttribute{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

// One asynchronous call's outcome. Heap-held: when a call is given up, its callback may
// still come later and then frees it.
struct Pending {
  bool done = false;
  bool abandoned = false;
  GRef<GAsyncResult> result;
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  if (p->abandoned) {
    delete p;
    return;
  }
  p->result = GRef<GAsyncResult>::ref(res);
  p->done = true;
}

gboolean set_flag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

using MainContextRef = Owned<GMainContext, FreeWith<g_main_context_unref>>;
using SourceRef = Owned<GSource, FreeWith<g_source_unref>>;

// A private main context, pushed as this thread's default for the calls made through it,
// with one deadline for all of them.
class GlibCalls {
 public:
  explicit GlibCalls(std::chrono::milliseconds budget)
      : ctx_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_.get());
    timer_ = add_timer(budget, &expired_);
  }
  ~GlibCalls() {
    // Let pending clean-ups of the objects released by the caller run on this context.
    for (int i = 0; i < 100 && g_main_context_iteration(ctx_.get(), FALSE); ++i) {
    }
    g_source_destroy(timer_.get());
    timer_.reset();
    g_main_context_pop_thread_default(ctx_.get());
    cancellable_.reset();
  }
  GlibCalls(const GlibCalls&) = delete;
  GlibCalls& operator=(const GlibCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  Pending* start() { return new Pending; }

  // Waits for the call; null when the deadline passed first (the call is then cancelled).
  GRef<GAsyncResult> wait(Pending* p) {
    while (!p->done && !expired_) g_main_context_iteration(ctx_.get(), TRUE);
    if (p->done) {
      GRef<GAsyncResult> r = std::move(p->result);
      delete p;
      return r;
    }
    // Out of time: cancel, and give the call a moment to report that it stopped.
    g_cancellable_cancel(cancellable_.get());
    bool grace_over = false;
    const SourceRef grace = add_timer(kCancelGrace, &grace_over);
    while (!p->done && !grace_over) g_main_context_iteration(ctx_.get(), TRUE);
    g_source_destroy(grace.get());
    if (p->done) {
      delete p;
    } else {
      p->abandoned = true;
    }
    return {};
  }

 private:
  SourceRef add_timer(std::chrono::milliseconds ms, bool* flag) {
    SourceRef t(g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, ms.count()))));
    g_source_set_callback(t.get(), set_flag, flag, nullptr);
    g_source_attach(t.get(), ctx_.get());
    return t;
  }

  // The context goes last, once what it serves has gone.
  MainContextRef ctx_;
  GRef<GCancellable> cancellable_;
  SourceRef timer_;
  bool expired_ = false;
};

using Attributes = Owned<GHashTable, FreeWith<g_hash_table_unref>>;
using SecretValueRef = Owned<SecretValue, FreeWith<secret_value_unref>>;

// A list of references that GLib handed over, each item dropped with the list.
struct ObjectList {
  GList* list = nullptr;
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() { g_list_free_full(list, g_object_unref); }
};

}  // namespace

util::Result<std::optional<Key>, std::string> secret_service_key(bool create,
                                                                 std::chrono::milliseconds budget) {
  const auto timed_out = [] { return util::unexpected(std::string("the Secret Service did not answer in time")); };
  GlibCalls calls(budget);
  GErrorHolder err;

  GRef<SecretService> service;
  {
    Pending* p = calls.start();
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, calls.cancellable(), on_ready, p);
    const GRef<GAsyncResult> r = calls.wait(p);
    if (!r) return timed_out();
    service.reset(secret_service_open_finish(r.get(), err.out()));
    if (!service) return util::unexpected("no Secret Service: " + err.take());
  }

  const Attributes attributes(secret_attributes_build(key_schema(), "purpose", "session-tokens", nullptr));
  // A search that unlocks nothing: a locked keyring must be told apart from a missing key,
  // and asking to unlock it would wait on a password prompt.
  auto lookup = [&]() -> util::Result<std::optional<Key>, std::string> {
    Pending* p = calls.start();
    secret_service_search(service.get(), key_schema(), attributes.get(),
                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                          calls.cancellable(), on_ready, p);
    const GRef<GAsyncResult> r = calls.wait(p);
    if (!r) return timed_out();
    ObjectList items;
    items.list = secret_service_search_finish(service.get(), r.get(), err.out());
    if (err) return util::unexpected("Secret Service look-up failed: " + err.take());
    std::optional<Key> key;
    bool locked = false;
    bool malformed = false;
    for (GList* i = items.list; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (key) continue;
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      const SecretValueRef value(secret_item_get_secret(item));
      if (!value) continue;
      gsize len = 0;
      const gchar* text = secret_value_get(value.get(), &len);
      key = key_from_hex(std::string_view(text, len));
      if (!key) malformed = true;
    }
    if (key) return key;
    if (malformed) return util::unexpected(std::string("the Secret Service holds a malformed key"));
    if (locked) return util::unexpected(std::string("the keyring that holds the key is locked"));
    return std::optional<Key>{};
  };

  auto found = lookup();
  if (!found || found->has_value() || !create) return found;

  std::optional<Key> fresh = random_key();
  if (!fresh) return util::unexpected(std::string("no random key"));
  std::string hex = key_to_hex(*fresh);
  SecretValueRef value(secret_value_new(hex.c_str(), static_cast<gssize>(hex.size()), "text/plain"));
  OPENSSL_cleanse(hex.data(), hex.size());
  {
    Pending* p = calls.start();
    secret_service_store(service.get(), key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, kKeyLabel,
                         value.get(), calls.cancellable(), on_ready, p);
    const GRef<GAsyncResult> r = calls.wait(p);
    value.reset();
    if (!r) return timed_out();
    const gboolean stored = secret_service_store_finish(service.get(), r.get(), err.out());
    if (!stored) return util::unexpected("Secret Service refused the key: " + err.take());
  }
  // Read it back, so that the key used is the one the Secret Service keeps even when
  // someone else stored one at the same moment.
  auto back = lookup();
  if (back && !back->has_value()) {
    return util::unexpected(std::string("the stored key could not be read back"));
  }
  return back;
}

bool session_bus_present() {
  if (const char* a = getenv("DBUS_SESSION_BUS_ADDRESS"); a && a[0]) return true;
  if (const char* run = getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    const std::string socket = std::string(run) + "/bus";
    struct stat st;
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

}  // namespace quilnex::platform::sealing
