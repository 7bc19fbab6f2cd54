// Data protection on Linux: AES-256-GCM, the key in the Secret Service (libsecret) when
// one answers in time, else in a 0600 key file in the data folder.
#include "platform/data_protection.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include "logging/logging.h"
#include "platform/data_dir.h"
#include "platform/linux/handles.h"
#include "util/atomic_file.h"

namespace quilnex::platform {
namespace {

constexpr std::string_view kTarget = logging::targets::kDataProtection;

constexpr std::string_view kMagic = "QNXSEAL1";
constexpr std::size_t kHeaderSize = kMagic.size() + 1;  // magic and key source
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;

constexpr const char* kKeyLabel = "Quilnex data protection key";

// After a cancel, how long an operation may take to report that it stopped.
constexpr std::chrono::milliseconds kCancelGrace{500};

// The key, wiped from memory when dropped.
class Key {
 public:
  Key() = default;
  Key(const Key& o) : bytes_(o.bytes_) {}
  Key& operator=(const Key& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~Key() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kKeySize; }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

std::optional<Key> random_key() {
  Key k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return std::nullopt;
  return k;
}

// The key as it is kept in the Secret Service: 64 lower-case hex digits.
std::string key_to_hex(const Key& k) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(k.size() * 2);
  for (std::size_t i = 0; i < k.size(); ++i) {
    out += hex[k.data()[i] >> 4];
    out += hex[k.data()[i] & 15];
  }
  return out;
}

std::optional<Key> key_from_hex(std::string_view text) {
  if (text.size() != kKeySize * 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Key k;
  for (std::size_t i = 0; i < kKeySize; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    k.data()[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return k;
}

// ---------------------------------------------------------------------------------------
// AES-256-GCM

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

util::Result<std::string, std::string> aes_seal(const Key& key, SealKeySource source,
                                                std::string_view plain) {
  if (plain.size() > static_cast<std::size_t>(INT_MAX) - kHeaderSize - kNonceSize - kTagSize) {
    return util::unexpected(std::string("data too large to seal"));
  }
  std::string out(kHeaderSize + kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, kMagic.data(), kMagic.size());
  bytes[kMagic.size()] = static_cast<unsigned char>(source);
  unsigned char* nonce = bytes + kHeaderSize;
  unsigned char* cipher = nonce + kNonceSize;
  unsigned char* tag = cipher + plain.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return util::unexpected(std::string("no random nonce"));
  }
  CipherCtx c;
  int len = 0;
  int tail = 0;
  const bool ok =
      c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, bytes, static_cast<int>(kHeaderSize)) == 1 &&
      EVP_EncryptUpdate(c.ctx, cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, cipher + len, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return util::unexpected(std::string("encryption failed"));
  return out;
}

Unsealed rejected(std::string why) { return Unsealed{Unsealed::Kind::Rejected, std::move(why)}; }

Unsealed aes_open(const Key& key, std::string_view sealed) {
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize) return rejected("sealed data cut short");
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = bytes + kHeaderSize;
  const unsigned char* cipher = nonce + kNonceSize;
  const std::size_t cipher_size = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
  if (cipher_size > static_cast<std::size_t>(INT_MAX)) return rejected("sealed data too large");
  unsigned char tag[kTagSize];
  std::memcpy(tag, cipher + cipher_size, kTagSize);
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  int tail = 0;
  const bool ok =
      c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, bytes, static_cast<int>(kHeaderSize)) == 1 &&
      EVP_DecryptUpdate(c.ctx, out, &len, cipher, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, out + len, &tail) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return rejected("sealed data does not verify (altered, cut, or sealed with another key)");
  }
  return Unsealed{Unsealed::Kind::Opened, std::move(plain)};
}

// ---------------------------------------------------------------------------------------
// The Secret Service, through libsecret's asynchronous calls on a main context of our own,
// so that every step has a deadline: a keyring that waits for a password prompt or a bus
// that does not answer must not hold up the caller.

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

// A private main context, pushed as this thread's default for the calls made through it,
// with one deadline for all of them.
class GlibCalls {
 public:
  explicit GlibCalls(std::chrono::milliseconds budget)
      : ctx_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_);
    timer_ = add_timer(budget, &expired_);
  }
  ~GlibCalls() {
    // Let pending clean-ups of the objects released by the caller run on this context.
    for (int i = 0; i < 100 && g_main_context_iteration(ctx_, FALSE); ++i) {
    }
    g_source_destroy(timer_);
    g_source_unref(timer_);
    g_main_context_pop_thread_default(ctx_);
    cancellable_.reset();
    g_main_context_unref(ctx_);
  }
  GlibCalls(const GlibCalls&) = delete;
  GlibCalls& operator=(const GlibCalls&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  Pending* start() { return new Pending; }

  // Waits for the call; null when the deadline passed first (the call is then cancelled).
  GRef<GAsyncResult> wait(Pending* p) {
    while (!p->done && !expired_) g_main_context_iteration(ctx_, TRUE);
    if (p->done) {
      GRef<GAsyncResult> r = std::move(p->result);
      delete p;
      return r;
    }
    // Out of time: cancel, and give the call a moment to report that it stopped.
    g_cancellable_cancel(cancellable_.get());
    bool grace_over = false;
    GSource* grace = add_timer(kCancelGrace, &grace_over);
    while (!p->done && !grace_over) g_main_context_iteration(ctx_, TRUE);
    g_source_destroy(grace);
    g_source_unref(grace);
    if (p->done) {
      delete p;
    } else {
      p->abandoned = true;
    }
    return {};
  }

 private:
  GSource* add_timer(std::chrono::milliseconds ms, bool* flag) {
    GSource* t = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, ms.count())));
    g_source_set_callback(t, set_flag, flag, nullptr);
    g_source_attach(t, ctx_);
    return t;
  }

  GMainContext* ctx_;
  GRef<GCancellable> cancellable_;
  GSource* timer_ = nullptr;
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

// Asks the session's Secret Service for the key; with `create`, stores a new one when
// there is none. Answers the key, nothing (no key and no `create`), or why there is none.
//
// The service proxy is opened afresh for each look-up (not libsecret's shared instance),
// so that nothing of it stays bound to this call's main context afterwards.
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

// Whether this session has a bus to ask: GLib finds it from DBUS_SESSION_BUS_ADDRESS or
// $XDG_RUNTIME_DIR/bus. Without either it would try to start a bus of its own, which a
// key look-up must never do.
bool session_bus_present() {
  if (const char* a = getenv("DBUS_SESSION_BUS_ADDRESS"); a && a[0]) return true;
  if (const char* run = getenv("XDG_RUNTIME_DIR"); run && run[0] == '/') {
    const std::string socket = std::string(run) + "/bus";
    struct stat st;
    return stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  return false;
}

// ---------------------------------------------------------------------------------------

class LinuxDataProtection final : public DataProtection {
 public:
  explicit LinuxDataProtection(LinuxDataProtectionOptions o) : options_(std::move(o)) {}

  util::Result<std::string, std::string> seal(std::string_view plain) override {
    std::lock_guard lock(mu_);
    if (auto why = service_out_of_reach()) {
      logging::debug(kTarget, "No Secret Service ({}); sealing with the key file", *why);
    } else {
      auto from_service = service_key(/*create=*/true);
      if (from_service && from_service->has_value()) {
        return aes_seal(**from_service, SealKeySource::SecretService, plain);
      }
      logging::info(kTarget, "Secret Service unavailable ({}); sealing with the key file",
                    from_service ? std::string("it keeps no key") : from_service.error());
    }
    auto from_file = file_key(/*create=*/true);
    if (!from_file) return util::unexpected(from_file.error());
    return aes_seal(**from_file, SealKeySource::KeyFile, plain);
  }

  Unsealed unseal(std::string_view bytes) override {
    const std::optional<SealKeySource> source = sealed_key_source(bytes);
    if (!source) {
      if (bytes.substr(0, kMagic.size()) == kMagic) return rejected("unknown key source");
      return Unsealed{Unsealed::Kind::NotSealed, std::string(bytes)};
    }
    std::lock_guard lock(mu_);
    util::Result<std::optional<Key>, std::string> key = std::optional<Key>{};
    if (*source == SealKeySource::KeyFile) {
      key = file_key(/*create=*/false);
    } else if (cached_service_key_) {
      key = cached_service_key_;
    } else if (auto why = service_out_of_reach()) {
      return rejected("the Secret Service that keeps its key cannot be reached: " + *why);
    } else {
      key = service_key(/*create=*/false);
    }
    if (!key) return rejected(key.error());
    if (!key->has_value()) return rejected("the key it was sealed with is gone");
    return aes_open(**key, bytes);
  }

 private:
  // Why the Secret Service is not to be asked at all, or nothing when it is.
  std::optional<std::string> service_out_of_reach() const {
    if (!options_.use_secret_service) return std::string("not used here");
    if (!session_bus_present()) return std::string("this session has no bus");
    return std::nullopt;
  }

  // The Secret Service key (kept in memory once known); without `create`, an empty answer
  // when it holds no key. Only asked when it is within reach.
  util::Result<std::optional<Key>, std::string> service_key(bool create) {
    if (cached_service_key_) return cached_service_key_;
    auto key = secret_service_key(create, options_.secret_service_wait);
    if (key && key->has_value()) cached_service_key_ = key->value();
    return key;
  }

  std::optional<std::filesystem::path> key_file_path() const {
    if (!options_.key_file.empty()) return options_.key_file;
    auto dir = data_dir()->location();
    if (!dir) return std::nullopt;
    return *dir / "protection.key";
  }

  // The key file's key; with `create`, a new key file when there is none (one that does
  // not hold a key is kept aside as "<name>.bad" first).
  util::Result<std::optional<Key>, std::string> file_key(bool create) {
    const auto path = key_file_path();
    if (!path) return util::unexpected(std::string("no data folder for the key file"));
    auto content = util::read_file(*path);
    if (content && content->size() == kKeySize) {
      Key k;
      std::memcpy(k.data(), content->data(), kKeySize);
      OPENSSL_cleanse(content->data(), content->size());
      return std::optional<Key>(k);
    }
    if (!content && content.error() != std::errc::no_such_file_or_directory) {
      return util::unexpected("key file " + path->string() + " unreadable: " + content.error().message());
    }
    if (!create) {
      if (content) return util::unexpected("key file " + path->string() + " holds no key");
      return std::optional<Key>{};
    }
    if (content) {
      if (auto aside = util::keep_aside_as_bad(*path); !aside) {
        return util::unexpected("key file " + path->string() + " holds no key and cannot be moved aside: " +
                                aside.error().message());
      }
      logging::warn(kTarget, "Key file {} held no key; kept as {}.bad", path->string(), path->string());
    }
    std::optional<Key> fresh = random_key();
    if (!fresh) return util::unexpected(std::string("no random key"));
    if (path->has_parent_path()) {
      if (auto made = util::create_private_dirs(path->parent_path()); !made) {
        return util::unexpected("cannot create " + path->parent_path().string() + ": " + made.error().message());
      }
    }
    std::string bytes(reinterpret_cast<const char*>(fresh->data()), kKeySize);
    auto written = util::write_file_atomic(*path, bytes, 0600);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!written) return util::unexpected("cannot write key file " + path->string() + ": " + written.error().message());
    return fresh;
  }

  const LinuxDataProtectionOptions options_;
  std::mutex mu_;
  std::optional<Key> cached_service_key_;
};

std::mutex g_mu;
std::shared_ptr<DataProtection> g_protection;

}  // namespace

std::optional<SealKeySource> sealed_key_source(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  const auto b = static_cast<unsigned char>(bytes[kMagic.size()]);
  if (b == static_cast<unsigned char>(SealKeySource::SecretService)) return SealKeySource::SecretService;
  if (b == static_cast<unsigned char>(SealKeySource::KeyFile)) return SealKeySource::KeyFile;
  return std::nullopt;
}

std::shared_ptr<DataProtection> make_linux_data_protection(LinuxDataProtectionOptions options) {
  return std::make_shared<LinuxDataProtection>(std::move(options));
}

std::shared_ptr<DataProtection> data_protection() {
  std::lock_guard lock(g_mu);
  if (!g_protection) g_protection = make_linux_data_protection();
  return g_protection;
}

void set_data_protection(std::shared_ptr<DataProtection> protection) {
  std::lock_guard lock(g_mu);
  g_protection = std::move(protection);
}

}  // namespace quilnex::platform
