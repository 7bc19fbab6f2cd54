/*
 * Tests sealing and unsealing with the key in either of its two homes, a key file or the Secret
 * Service. The key file tests run in this process on a temporary data folder. The Secret Service
 * test starts its own bus and keyring daemon and then runs this same program again as a child for
 * each phase, with the private bus in the child's environment. The phases share one folder of
 * sealed files and one daemon, which the parent locks, pauses and stops between them, so their
 * order is part of the test.
 */
#include "support/files.h"
#include "platform/data_protection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/fake/data_dir.h"
#include "platform/fake/data_protection.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/atomic_file.h"

namespace quilnex::platform {
namespace {

namespace fs = std::filesystem;
using Kind = Unsealed::Kind;

using quilnex::testing::mode_of;
using quilnex::testing::read_all;

// ---------------------------------------------------------------------------------------
// Key file

class KeyFileProtection : public ::testing::Test {
 protected:
  // The members are built from top to bottom: the folder override has to stand before the
  // protection is made, and the temporary folder, declared first, is removed last.
  testing::TempDir tmp;
  fs::path data = tmp.path() / "config" / "quilnex";
  fake::ScopedDataDir scoped{data};
  testing::LogCapture log;
  LinuxDataProtectionOptions options{.use_secret_service = false};
  std::shared_ptr<DataProtection> protection = make_linux_data_protection(options);
  fs::path key_file = data / "protection.key";
};

TEST_F(KeyFileProtection, SealsWithAFreshNonceAndOpensInAnotherInstance) {
  const std::string plain = R"({"access_token":"secret-token-value"})";
  auto a = protection->seal(plain);
  auto b = protection->seal(plain);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a->substr(0, 8), "QNXSEAL1");
  EXPECT_EQ(sealed_key_source(*a), SealKeySource::KeyFile);
  // Eight bytes of prefix, one for the key source, 12 of nonce, the ciphertext, as long as the
  // plain text, and 16 of tag. For the 37 bytes sealed here that makes 74.
  EXPECT_EQ(a->size(), 8 + 1 + 12 + plain.size() + 16);
  EXPECT_NE(*a, *b);  // random nonce
  EXPECT_EQ(a->find("secret-token-value"), std::string::npos);

  EXPECT_EQ(read_all(key_file).size(), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(data), 0700u);

  // A second instance has no key in memory from the seals above, so it can open them only with
  // what the key file holds.
  auto other = make_linux_data_protection(options);
  for (const std::string* sealed : {&*a, &*b}) {
    Unsealed u = other->unseal(*sealed);
    EXPECT_EQ(u.kind, Kind::Opened) << u.data;
    EXPECT_EQ(u.data, plain);
  }
  // Content without the prefix is handed back unchanged under its own kind, so a caller can tell
  // plain data from sealed data that fails to open. Empty content counts as not sealed too.
  Unsealed not_sealed = other->unseal(plain);
  EXPECT_EQ(not_sealed.kind, Kind::NotSealed);
  EXPECT_EQ(not_sealed.data, plain);
  EXPECT_EQ(other->unseal("").kind, Kind::NotSealed);
}

TEST_F(KeyFileProtection, AlteredOrCutContentAndWrongKeysAreRejected) {
  const std::string plain = "0123456789abcdef";
  auto sealed = protection->seal(plain);
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  const std::string& s = *sealed;

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Changes a single bit of a copy, the smallest alteration there is.
  auto flip = [&](std::size_t at) {
    std::string t = s;
    t[at] = static_cast<char>(t[at] ^ 0x01);
    return t;
  };
  // The offsets follow the layout: 8 is the key source, 9 the first nonce byte, 21 the first
  // ciphertext byte, and the last byte belongs to the tag. With 16 bytes of plain text the whole
  // is 53 long, and the 21 bytes of header and nonce leave neither ciphertext nor tag.
  const Case cases[] = {
      {"key source byte", flip(8)},      {"nonce", flip(9)},
      {"ciphertext", flip(21)},          {"tag", flip(s.size() - 1)},
      {"last byte cut", s.substr(0, s.size() - 1)},
      {"only header and nonce", s.substr(0, 21)},
      {"only header", s.substr(0, 9)},   {"extra byte", s + "x"},
  };
  for (const Case& c : cases) {
    Unsealed u = protection->unseal(c.bytes);
    EXPECT_EQ(u.kind, Kind::Rejected) << c.name;
    // For rejected content data carries a reason instead of the content, and that must not give
    // away the plain text.
    EXPECT_EQ(u.data.find(plain), std::string::npos) << c.name;
  }

  // Another key in the key file.
  ASSERT_TRUE(util::write_file_atomic(key_file, std::string(32, 'k')).ok());
  // The replaced key has the right length, so it is the content that fails to open under it, not
  // the file that is refused. A new instance is used because the old one has already worked with
  // the former key.
  EXPECT_EQ(make_linux_data_protection(options)->unseal(s).kind, Kind::Rejected);
  // No key file at all: rejected, and unsealing does not make a new key.
  fs::remove(key_file);
  EXPECT_EQ(make_linux_data_protection(options)->unseal(s).kind, Kind::Rejected);
  EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(KeyFileProtection, AKeyFileWithoutAKeyIsKeptAsideBeforeANewOne) {
  fs::create_directories(data);
  ASSERT_TRUE(util::write_file_atomic(key_file, "short").ok());
  // The 40 bytes after the key source have room for the 12-byte nonce and the 16-byte tag, so the
  // content is not simply too short; what is lacking is a usable key.
  EXPECT_EQ(protection->unseal(std::string("QNXSEAL1\x02") + std::string(40, 'x')).kind, Kind::Rejected);
  auto sealed = protection->seal("x");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  // The five bytes are moved to protection.key.bad rather than overwritten, so whatever the file
  // was stays available. The same instance then seals and opens with the new key, even though it
  // was refused one before.
  EXPECT_EQ(read_all(fs::path(key_file.string() + ".bad")), "short");
  EXPECT_EQ(read_all(key_file).size(), 32u);
  EXPECT_EQ(protection->unseal(*sealed).data, "x");
}

TEST_F(KeyFileProtection, WithoutADataFolderSealingFails) {
  // Overrides the fixture's folder for the rest of this test. With the Secret Service switched off
  // as well, there is nowhere left to keep a key, and seal() reports that instead of using a key
  // it could not store.
  fake::ScopedDataDir none{std::nullopt};
  auto sealed = make_linux_data_protection(options)->seal("x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error(), "no data folder for the key file");
}

TEST(FakeDataProtection, RoundTripsAndRejectsAlterations) {
  fake::FakeDataProtection p;
  auto sealed = p.seal("tok\"en");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("tok"), std::string::npos);
  EXPECT_EQ(p.unseal(*sealed).data, "tok\"en");
  std::string altered = *sealed;
  // Overwrites the first byte after the prefix, so the content is still recognized as sealed but
  // no longer matches. This relies on that byte not being 'f' already for the text sealed here.
  altered[fake::FakeDataProtection::kPrefix.size()] = 'f';
  EXPECT_EQ(p.unseal(altered).kind, Kind::Rejected);
  EXPECT_EQ(p.unseal("{}").kind, Kind::NotSealed);
  p.fail_seal = true;
  EXPECT_FALSE(p.seal("x").ok());
}

// ---------------------------------------------------------------------------------------
// Secret Service: a gnome-keyring-daemon of our own on a D-Bus bus of our own, so the
// user's keyring is never touched.

std::string find_program(const char* name) {
  // Searches PATH as a shell would and answers an empty string when nothing executable is found.
  // The loop runs while start <= size, so an empty last entry is still visited; for "/a:/b" start
  // goes 0, 3, 6 and stops past the size of 5. An empty entry gives a bare name, which means the
  // current folder.
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Starts `argv` with `env`; its standard input and output are the given descriptors
// (-1: /dev/null). The child dies with the test process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            int out_fd) {
  // The pointer arrays are made before fork(): in a process with several threads the child may
  // call only async-signal-safe functions until execve(), and allocating is not one of them. The
  // arrays point into the caller's strings, and both end with the null pointer that execve()
  // requires.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // dup2() clears close-on-exec on the copy, so descriptors 0 to 2 stay open in the new program
    // while the originals, opened with O_CLOEXEC, vanish at execve().
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(null_fd, 2);
    // execve() does not search PATH, so argv[0] has to be a full path. It returns only on failure;
    // _exit() then ends the child without running the exit handlers or flushing the buffers it
    // shares with the test.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(null_fd);
  return pid;
}

// Asks with SIGTERM, polls for up to 200 times 10 ms, about 2 s, and then kills. Each way out also
// reaps the child and sets pid to -1, so a second call does nothing and cannot hit a process that
// got the same number later.
void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// Owns a bus daemon and a keyring daemon, both living in a temporary folder. The constructor
// brings them up in order, because the keyring needs the address the bus prints, and notes in why_
// what was lacking, so the test can be skipped where the programs are not installed. The parent
// test then moves the keyring through its states with the lock, pause and stop methods, while the
// phases reach it only by address().
class PrivateKeyring {
 public:
  PrivateKeyring() {
    const std::string dbus = find_program("dbus-daemon");
    const std::string keyring = find_program("gnome-keyring-daemon");
    if (dbus.empty() || keyring.empty()) {
      why_ = "dbus-daemon or gnome-keyring-daemon is not installed";
      return;
    }
    for (const char* d : {"bus", "home", "data", "run"}) fs::create_directories(tmp_.path() / d);
    // The XDG rules ask for a runtime folder that only its owner can enter.
    chmod((tmp_.path() / "run").c_str(), 0700);
    const fs::path config = tmp_.path() / "bus.conf";
    // With unix:dir= the daemon picks a socket name of its own in that folder, which is why the
    // address has to be read back from it. No service folder is listed, so the bus cannot start a
    // Secret Service by itself once ours is stopped.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << (tmp_.path() / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // A complete environment, not an addition to the inherited one: nothing in it leads to the
    // user's home, keyring or bus.
    const std::vector<std::string> env = {
        "HOME=" + (tmp_.path() / "home").string(), "XDG_DATA_HOME=" + (tmp_.path() / "data").string(),
        "XDG_CONFIG_HOME=" + (tmp_.path() / "home").string(),
        "XDG_RUNTIME_DIR=" + (tmp_.path() / "run").string(), "PATH=/usr/bin:/bin"};

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // --nofork keeps the daemon under the pid that spawn() returned, without which stop() would
    // signal the wrong process. Its address comes through the pipe that stands in for its standard
    // output.
    bus_pid_ = spawn({dbus, "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"},
                     env, -1, out[1]);
    ::close(out[1]);
    // The parent's write end is closed by now, so a daemon that dies early ends the read at once
    // instead of using up the 5 s.
    address_ = read_line(out[0], std::chrono::seconds(5));
    ::close(out[0]);
    if (address_.empty()) {
      why_ = "the private D-Bus bus did not start";
      return;
    }

    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> keyring_env = env;
    keyring_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    // --unlock makes the daemon read the password from standard input, here the read end of the
    // pipe. The write end is closed after the password, and that end of input tells the daemon
    // that it is complete.
    keyring_pid_ = spawn({keyring, "--foreground", "--components=secrets", "--unlock"}, keyring_env, in[0], -1);
    ::close(in[0]);
    // The password of the new login keyring, read from standard input.
    const std::string password = "quilnex-test";
    if (write(in[1], password.data(), password.size()) < 0) {
    }
    ::close(in[1]);
    if (!wait_for_default_collection(std::chrono::seconds(10))) {
      why_ = "gnome-keyring-daemon did not offer an unlocked default collection";
    }
  }
  ~PrivateKeyring() {
    // The keyring is a client of the bus, so it goes first. Both are gone before the members are
    // destroyed, and with them the folder they work in.
    stop(keyring_pid_);
    stop(bus_pid_);
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& address() const { return address_; }
  void stop_keyring() {
    // A paused process does not act on SIGTERM until it is continued; without this, stop() would
    // wait its full 2 s and then have to kill it.
    resume_keyring();
    stop(keyring_pid_);
  }
  // A keyring that takes calls and never answers them.
  void pause_keyring() {
    // The check matters because kill() with -1 signals every process the user may signal. A
    // stopped daemon keeps its connection and its name on the bus, so calls are still delivered to
    // it but get no answer.
    if (keyring_pid_ > 0) kill(keyring_pid_, SIGSTOP);
  }
  void resume_keyring() {
    if (keyring_pid_ > 0) kill(keyring_pid_, SIGCONT);
  }
  // Locks the default collection, as a session does when it is left alone; no prompt is
  // needed for that.
  bool lock_default_collection() {
    // dbus-send prints "method return" for a successful reply; errors go to standard error, which
    // spawn() discards, so missing text means failure. collection_ has to be known by then, from
    // wait_for_default_collection().
    return dbus_call({"org.freedesktop.Secret.Service.Lock", "array:objpath:" + collection_},
                     std::chrono::seconds(5))
               .find("method return") != std::string::npos;
  }

 private:
  // Collects pieces until a newline is in, since one read may bring only part of the line. The
  // time left is worked out anew on each turn, so many small pieces cannot stretch the limit.
  // Timeout, end of input and error all answer an empty string, and anything after the newline is
  // dropped.
  static std::string read_line(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return {};
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  // Calls a method of the Secret Service with dbus-send; answers the printed reply.
  std::string dbus_call(const std::vector<std::string>& method_and_args, std::chrono::milliseconds limit) {
    const std::string send = find_program("dbus-send");
    if (send.empty()) return {};
    // The reply timeout of 1 s is shorter than the limits passed by the callers, 2 s and 5 s, so
    // an unanswered call normally ends with dbus-send giving up and closing the pipe.
    std::vector<std::string> argv = {send, "--bus=" + address_, "--print-reply", "--reply-timeout=1000",
                                     "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets"};
    argv.insert(argv.end(), method_and_args.begin(), method_and_args.end());
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = spawn(argv, {"PATH=/usr/bin:/bin"}, -1, out[1]);
    ::close(out[1]);
    std::string reply;
    char buf[512];
    pollfd p{out[0], POLLIN, 0};
    while (poll(&p, 1, static_cast<int>(limit.count())) > 0) {
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Reaps dbus-send, or ends it first if it is still running after the wait for output ran out.
    stop(pid);
    return reply;
  }

  // Polls the bus until the Secret Service has a default collection (the daemon makes the
  // login keyring from the password before that) and remembers its path.
  bool wait_for_default_collection(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string reply =
          dbus_call({"org.freedesktop.Secret.Service.ReadAlias", "string:default"}, std::chrono::seconds(2));
      // The reply shows the path in quotes, as in object path
      // "/org/freedesktop/secrets/collection/login", and the cut runs up to the closing quote.
      // While there is no default collection the service answers "/", which does not contain the
      // searched prefix, so the polling goes on.
      const std::size_t at = reply.find("/org/freedesktop/secrets/collection/");
      if (at != std::string::npos) {
        collection_ = reply.substr(at, reply.find('"', at) - at);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testing::TempDir tmp_;
  std::string address_;
  std::string collection_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::string why_;
};

// The schema under which the key is kept, for a phase that takes the key away.
const SecretSchema kKeySchemaForTests = {
    "com.quilnex.app.DataProtection", SECRET_SCHEMA_NONE, {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}}, 0, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The phases below run in child processes of the test below, whose session bus is the
// private one: libsecret talks to the session bus, and that must never be the user's.
TEST(SecretServiceProtection, DISABLED_Phase) {
  // The phase and its folder come through the environment set by run_phase(). The DISABLED_ prefix
  // keeps the test out of ordinary runs, where these variables are missing and the session bus
  // would be the user's.
  const char* phase_env = getenv("QUILNEX_TEST_SECRET_SERVICE_PHASE");
  const char* dir_env = getenv("QUILNEX_TEST_SECRET_SERVICE_DIR");
  ASSERT_TRUE(phase_env && dir_env);
  const std::string phase = phase_env;
  const fs::path dir = dir_env;
  testing::LogCapture log;
  // Naming the key file makes the phase independent of the data folder. The other options keep
  // their defaults, so the Secret Service is tried before the file.
  const LinuxDataProtectionOptions options{.key_file = dir / "protection.key"};
  auto protection = make_linux_data_protection(options);

  const auto reason = [&](const Unsealed& u) {
    EXPECT_EQ(u.kind, Kind::Rejected);
    return u.data;
  };
  // ASSERT leaves only this lambda, not the phase, but it still marks the test as failed. The
  // expected source shows which of the two keys was used, which a successful seal alone would not
  // tell.
  const auto seal_into = [&](const char* name, std::string_view plain, SealKeySource expected) {
    auto sealed = protection->seal(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(sealed_key_source(*sealed), expected);
    ASSERT_TRUE(util::write_file_atomic(dir / name, *sealed).ok());
  };

  if (phase == "store") {
    // First use: the key is made and stored in the keyring; no key file.
    seal_into("sealed", "session secret", SealKeySource::SecretService);
    EXPECT_FALSE(fs::exists(options.key_file));
  } else if (phase == "open") {
    // Another process finds the same key there and keeps using it.
    Unsealed opened = protection->unseal(read_all(dir / "sealed"));
    EXPECT_EQ(opened.kind, Kind::Opened) << opened.data;
    EXPECT_EQ(opened.data, "session secret");
    auto again = protection->seal("more");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(sealed_key_source(*again), SealKeySource::SecretService);
    EXPECT_EQ(make_linux_data_protection(options)->unseal(*again).data, "more");
    EXPECT_FALSE(fs::exists(options.key_file));
  } else if (phase == "deleted") {
    // Only a key that the keyring no longer holds is "gone"; the next seal makes another.
    GError* err = nullptr;
    // Deletes the key by the attribute it is stored under, as if the user had removed it from the
    // keyring. The last nullptr ends the variable list of attribute names and values.
    secret_password_clear_sync(&kKeySchemaForTests, nullptr, &err, "purpose", "session-tokens", nullptr);
    ASSERT_EQ(err, nullptr) << err->message;
    EXPECT_EQ(reason(protection->unseal(read_all(dir / "sealed"))), "the key it was sealed with is gone");
    // Replaces the file that can no longer be opened. The phases after this one read this second
    // version, whose key is in the keyring, so their refusals come from the state of the service
    // and not from a lost key.
    seal_into("sealed", "second secret", SealKeySource::SecretService);
  } else if (phase == "locked") {
    // A locked keyring says so, and new seals use the key file rather than a prompt.
    EXPECT_EQ(reason(protection->unseal(read_all(dir / "sealed"))), "the keyring that holds the key is locked");
    // Written under another name, so that "sealed" still depends on the keyring for the later
    // phases.
    seal_into("by-file", "while locked", SealKeySource::KeyFile);
    EXPECT_NE(log.text().find("Secret Service unavailable (the keyring that holds the key is locked); "
                              "sealing with the key file"),
              std::string::npos);
  } else if (phase == "silent") {
    // A keyring that never answers holds nobody up beyond the 3 s deadline.
    EXPECT_EQ(LinuxDataProtectionOptions{}.secret_service_wait, std::chrono::milliseconds(3000));
    // The keyring is locked as well as paused by now, yet the reason is the missing answer, since
    // a daemon that does not reply cannot say that it is locked.
    EXPECT_EQ(reason(protection->unseal(read_all(dir / "sealed"))), "the Secret Service did not answer in time");
  } else if (phase == "gone") {
    // No Secret Service any more: what it keyed cannot be opened, and the reason says
    // that the service is missing, not the key; new seals use the key file.
    const std::string why = reason(protection->unseal(read_all(dir / "sealed")));
    EXPECT_NE(why, "the key it was sealed with is gone");
    // This part of the text is the bus daemon's own error for a name that nobody owns and that it
    // cannot start.
    EXPECT_NE(why.find("org.freedesktop.secrets was not provided"), std::string::npos) << why;
    seal_into("later", "later", SealKeySource::KeyFile);
    EXPECT_EQ(mode_of(options.key_file), 0600u);
    // A new instance opens it through the key file alone, with no Secret Service on the bus.
    EXPECT_EQ(make_linux_data_protection(options)->unseal(read_all(dir / "later")).data, "later");
  } else if (phase == "no-bus") {
    EXPECT_EQ(reason(protection->unseal(read_all(dir / "sealed"))),
              "the Secret Service that keeps its key cannot be reached: this session has no bus");
  } else {
    FAIL() << "unknown phase " << phase;
  }
}

// Runs one phase in a child process on the private bus; answers its output when it failed.
std::optional<std::string> run_phase(const PrivateKeyring& keyring, const fs::path& dir, const char* phase,
                                     bool with_bus = true) {
  const fs::path out_path = dir / (std::string(phase) + ".out");
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Without a bus the variable is left out and a harmless entry takes its place. XDG_RUNTIME_DIR
  // points to the phase folder, which has no bus socket, so the usual fallback finds none either.
  std::vector<std::string> env = {with_bus ? "DBUS_SESSION_BUS_ADDRESS=" + keyring.address() : "NO_BUS=1",
                                  "QUILNEX_TEST_SECRET_SERVICE_PHASE=" + std::string(phase),
                                  "QUILNEX_TEST_SECRET_SERVICE_DIR=" + dir.string(),
                                  "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + dir.string(),
                                  "XDG_CONFIG_HOME=" + dir.string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
  // Starts the running test program itself again, limited to the one disabled test, so the phases
  // need no separate executable.
  pid_t pid = spawn({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                     "--gtest_filter=SecretServiceProtection.DISABLED_Phase"},
                    env, -1, out);
  ::close(out);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // waitpid() answers 0 while the child runs. After 30 s it is killed and reaped, and its output
  // so far becomes the message, so a hanging phase fails the test instead of blocking it.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "phase " + std::string(phase) + " did not finish:\n" + read_all(out_path);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exit status 0 with no test run would pass silently; the phase must have run.
  const std::string output = read_all(out_path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos) {
    return std::nullopt;
  }
  return "phase " + std::string(phase) + " failed:\n" + output;
}

TEST(SecretServiceProtection, KeyLivesInTheKeyringAndTheKeyFileTakesOverWithoutIt) {
  PrivateKeyring keyring;
  if (!keyring.ok()) GTEST_SKIP() << "Secret Service test not run (the key file is covered above): " << keyring.why();
  testing::TempDir dir;
  // These three build on each other: "open" needs the file from "store", and "deleted" removes the
  // key that both used. The first failure therefore ends the test, while the later phases are only
  // expected to pass and run regardless of one another.
  for (const char* phase : {"store", "open", "deleted"}) {
    auto failed = run_phase(keyring, dir.path(), phase);
    ASSERT_FALSE(failed) << *failed;
  }
  // Comes after "deleted", which has to store a new key and needs an open collection for that.
  ASSERT_TRUE(keyring.lock_default_collection());
  auto failed = run_phase(keyring, dir.path(), "locked");
  EXPECT_FALSE(failed) << *failed;
  failed = run_phase(keyring, dir.path(), "no-bus", /*with_bus=*/false);
  EXPECT_FALSE(failed) << *failed;
  keyring.pause_keyring();
  failed = run_phase(keyring, dir.path(), "silent");
  EXPECT_FALSE(failed) << *failed;
  // Stopping comes last because it cannot be undone here: the phases before it need the daemon on
  // the bus, even if locked or paused.
  keyring.stop_keyring();
  failed = run_phase(keyring, dir.path(), "gone");
  EXPECT_FALSE(failed) << *failed;
}

}  // namespace
}  // namespace quilnex::platform
