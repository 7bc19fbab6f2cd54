/*
 * Checks the start-up sequence, the setup of windows and tray, and the way the program quits. The
 * start-up tests call run_startup with replaced steps that write their names into one list, which
 * shows both the order and the point where a failed start ends. The setup tests drive a fake shell
 * that records its operations, keeps work for the main thread until run_pending is called, and
 * throws instead of ending the process. Where launches or stored rows matter, real instance
 * sockets and a real history database in a temporary folder are used.
 */
#include "app/startup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "app/setup.h"
#include "history/history.h"
#include "platform/fake/data_dir.h"
#include "platform/fake/shell.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace quilnex::app {
namespace {

// Holds the switches that decide how the replaced steps behave and the records of what they did.
// The data folder is redirected to a temporary one for the life of the test, so the history
// database opened by a step is created there.
struct StartupFixture : ::testing::Test {
  testing::LogCapture log;
  testing::TempDir dir;
  platform::fake::ScopedDataDir data{dir.path()};
  std::vector<std::string> steps;
  settings::Settings loaded;
  bool handed_over = false;
  std::string handover_warning;
  bool history_fails = false;
  std::optional<std::string> desktop_error;
  // Stays empty until the analytics step has run, which tells "not started" from "switched off".
  std::optional<bool> analytics_enabled;
  std::vector<std::string> captured;
  // What the shell step received. Keeping it here lets a test look at the state after run_startup
  // has returned.
  std::optional<Started> started;

  // The steps capture the fixture and read its fields when they run, so a test may change a field
  // after calling this. A test that needs other behaviour replaces single members of the returned
  // value.
  StartupDeps deps() {
    StartupDeps d;
    d.claim_instance = [this](const std::vector<std::string>&) -> util::Result<platform::InstanceClaim, std::string> {
      steps.push_back("instance");
      platform::InstanceClaim c;
      c.handed_over = handed_over;
      c.warning = handover_warning;
      return c;
    };
    d.init_logging = [this] { steps.push_back("logging"); };
    d.check_desktop = [this]() -> util::Result<void, std::string> {
      steps.push_back("desktop");
      if (desktop_error) return util::unexpected(*desktop_error);
      return {};
    };
    d.load_settings = [this]() -> util::Result<settings::Settings, settings::SettingsError> {
      steps.push_back("settings");
      return loaded;
    };
    // The audio device is absent in each of these tests, so they also show that a failed prewarm
    // does not stop the start.
    d.open_audio = [this](const std::optional<std::string>&) -> util::Result<audio::capture::AudioManager, std::string> {
      steps.push_back("audio");
      return util::unexpected(std::string("No input device available"));
    };
    d.open_history_db = [this]() -> util::Result<std::unique_ptr<history::HistoryDb>> {
      steps.push_back("history");
      // The context goes in front of the cause, giving "Failed to open history db: read-only"; a
      // later test checks the full text built on it.
      if (history_fails) {
        return util::unexpected(util::Error(util::ErrorKind::Refused, "read-only").context("Failed to open history db"));
      }
      return history::open_history_db();
    };
    d.create_auth = [this] {
      steps.push_back("auth");
      return std::shared_ptr<auth::AuthManager>();
    };
    d.store_settings = [this](const settings::Settings&) -> util::Result<void, std::string> {
      steps.push_back("store");
      return {};
    };
    d.new_device_id = [] { return std::string("0123456789abcdef"); };
    d.analytics_init = [this](const std::string&, bool enabled) {
      steps.push_back("analytics");
      analytics_enabled = enabled;
    };
    d.analytics_capture = [this](std::string_view e, util::json::Value p) {
      // The client drops events while it is switched off.
      if (analytics_enabled.value_or(false)) captured.push_back(std::string(e) + " " + util::json::write(p));
    };
    d.run_shell = [this](Started s) {
      steps.push_back("shell");
      // Moved into the fixture because the state would otherwise end with this call.
      started.emplace(std::move(s));
      return 0;
    };
    d.report_fatal = [this](const std::string& m) { steps.push_back("fatal: " + m); };
    d.report_warning = [this](const std::string& m) { steps.push_back("warning: " + m); };
    // The prewarm and the opening run here at once, so the order of their steps is fixed.
    d.spawn = [](std::function<void()> job) { job(); };
    return d;
  }
};

// With default settings no device id is known yet, so one is made and stored before analytics
// starts, and the opening counts as a first launch. Audio and history come before the shell only
// because spawn runs its job at once here.
TEST_F(StartupFixture, StepsRunInOrder) {
  EXPECT_EQ(run_startup({"quilnex"}, deps()), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"instance", "logging", "desktop", "settings", "auth", "store", "analytics",
                                             "audio", "history", "shell"}));
  EXPECT_EQ(captured, (std::vector<std::string>{R"(app_opened {"is_first_launch":true})"}));
  ASSERT_TRUE(started);
  EXPECT_EQ(started->state->settings.lock()->device_id, "0123456789abcdef");
  // The failed prewarm leaves the manager empty; the log line below says that the first recording
  // will try again.
  EXPECT_FALSE(*started->state->audio_manager.lock());
  EXPECT_NE(log.text().find("Failed to prewarm audio device (will retry on first recording): No input device available"),
            std::string::npos);
}

TEST_F(StartupFixture, TheTerminalsStopKeysCannotStopTheProgram) {
  const int stops[] = {SIGTSTP, SIGTTIN, SIGTTOU};
  // Signal handling belongs to the whole process, and an earlier start in it may have left these
  // signals ignored. Starting from the default makes sure that the change seen below comes from
  // this run.
  for (int sig : stops) ::signal(sig, SIG_DFL);
  EXPECT_EQ(run_startup({"quilnex"}, deps()), 0);
  for (int sig : stops) {
    struct sigaction now {};
    // With no new action given, sigaction only reads the current one.
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << sig;
    ::signal(sig, SIG_DFL);
  }
}

// A launch that was handed over must leave no trace: the instance step is the only one to run, and
// the log is unchanged because logging is opened after that step.
TEST_F(StartupFixture, SecondInstanceEndsBeforeAnyStep) {
  handed_over = true;
  const std::string before = log.text();
  EXPECT_EQ(run_startup({"quilnex", "quilnex://x"}, deps()), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"instance"}));
  EXPECT_EQ(log.text(), before);

  // Arguments too long to hand over: the launch says so and ends with a failure.
  steps.clear();
  // handed_over is still true here. The same warning field on a launch that becomes the instance
  // goes to the log instead, and that start goes on.
  handover_warning = "the launch's arguments take 70000 bytes";
  EXPECT_EQ(run_startup({"quilnex", "quilnex://x"}, deps()), 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"instance", "warning: the launch's arguments take 70000 bytes"}));
  EXPECT_EQ(log.text(), before);
}

// An error from the claim is neither "first" nor "handed over", so the start ends with code 1. The
// log is not open yet, which leaves report_fatal as the way to tell the user.
TEST_F(StartupFixture, ALaunchThatCannotMakeSureItIsAloneEndsWithTheReason) {
  StartupDeps d = deps();
  d.claim_instance = [this](const std::vector<std::string>&) -> util::Result<platform::InstanceClaim, std::string> {
    steps.push_back("instance");
    return util::unexpected(std::string("Quilnex is already running, but it did not answer on /run/q/instance.sock"));
  };
  EXPECT_EQ(run_startup({"quilnex"}, d), 1);
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "instance", "fatal: Quilnex is already running, but it did not answer on /run/q/instance.sock"}));
}

TEST_F(StartupFixture, TheInstanceFoldersWarningIsLoggedOnceTheLogIsOpen) {
  StartupDeps d = deps();
  // handed_over keeps its default, so this launch is the instance. The warning is known before the
  // log is open and has to be kept until then.
  d.claim_instance = [](const std::vector<std::string>&) -> util::Result<platform::InstanceClaim, std::string> {
    platform::InstanceClaim c;
    c.warning = "XDG_RUNTIME_DIR is not set: the instance socket is kept in /home/u/.config/quilnex/run";
    return c;
  };
  EXPECT_EQ(run_startup({"quilnex"}, d), 0);
  EXPECT_NE(log.text().find("WARN quilnex_lib] XDG_RUNTIME_DIR is not set: the instance socket is kept in "
                            "/home/u/.config/quilnex/run"),
            std::string::npos);
}

// The instance answers from the moment it holds the socket: a launch made while the start-up
// still waits for a slow step is handed over, and reaches the program once it is ready.
TEST_F(StartupFixture, ALaunchDuringASlowStartIsHandedOver) {
  testing::TempDir tmp;
  const auto folder = tmp.path() / "instance";
  StartupDeps d = deps();
  // The real claim replaces the recorded one, so the socket exists from the first step on.
  d.claim_instance = [&](const std::vector<std::string>& args) { return platform::claim_instance(folder, args); };
  std::optional<util::Result<platform::InstanceClaim, std::string>> second;
  d.open_audio = [&](const std::optional<std::string>&) -> util::Result<audio::capture::AudioManager, std::string> {
    // The second launch runs on the very thread that is starting up, before start has given the
    // listener a handler. It can succeed only if the hand-over is answered without waiting for
    // that handler. The result is kept outside and checked after the run.
    second.emplace(platform::claim_instance(folder, {"quilnex", "quilnex://open"}));
    return util::unexpected(std::string("No input device available"));
  };
  std::vector<std::vector<std::string>> routed;
  d.run_shell = [&](Started s) {
    // Without a listener the shell answers 2, which fails the expected exit code 0 below.
    if (!s.listener) return 2;
    s.listener->start([&](std::vector<std::string> a) { routed.push_back(std::move(a)); });
    return 0;
  };
  EXPECT_EQ(run_startup({"quilnex"}, d), 0);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->ok()) << second->error();
  EXPECT_TRUE((*second)->handed_over);
  EXPECT_EQ(routed, (std::vector<std::vector<std::string>>{{"quilnex", "quilnex://open"}}));
}

// The shell asks for the database's opening before it shows anything; a failed opening is
// the fatal text the program ends with.
TEST_F(StartupFixture, TheShellHearsOfTheDatabasesFailureBeforeItShowsAnything) {
  history_fails = true;
  // The fake shell does not ask for the database and answers 0, so the run succeeds; the failure
  // is kept and comes out when history_opened is called.
  EXPECT_EQ(run_startup({"quilnex"}, deps()), 0);
  ASSERT_TRUE(started && started->history_opened);
  auto opened = started->history_opened();
  ASSERT_FALSE(opened.ok());
  // Three parts joined from the outside in: the start-up's prefix, the context added by the
  // opening, and the cause.
  EXPECT_EQ(opened.error(), "Failed to open history database: Failed to open history db: read-only");
  EXPECT_FALSE(started->state->history_db);
  // Whoever asks for the history meanwhile gets an error, not a crash.
  auto rows = started->state->with_history(
      [](history::HistoryDb& db) { return history::get_history(db, std::nullopt, std::nullopt, std::nullopt); });
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().text(), kHistoryNotOpen);
  EXPECT_TRUE(rows.error().is(util::ErrorKind::Unavailable));
}

// The prewarm and the opening run beside the shell's start: the shell starts while both are
// still running, and whoever needs them waits for them, at most the state's bound.
TEST_F(StartupFixture, TheShellStartsWhileThePrewarmAndTheOpeningRun) {
  StartupDeps d = deps();
  std::promise<void> release_audio, release_history;
  // Shared futures can be copied, and the steps need that because a std::function accepts only
  // callables that can be copied.
  std::shared_future<void> audio_go = release_audio.get_future().share(), history_go = release_history.get_future().share();
  std::vector<std::thread> threads;
  // Here each job gets a real thread, unlike the fixture's spawn. Run in place, the first job
  // would wait for a promise that only the later shell step fulfils.
  d.spawn = [&](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  d.open_audio = [audio_go](const std::optional<std::string>&) -> util::Result<audio::capture::AudioManager, std::string> {
    audio_go.wait();
    return util::unexpected(std::string("No input device available"));
  };
  d.open_history_db = [history_go]() -> util::Result<std::unique_ptr<history::HistoryDb>> {
    history_go.wait();
    return history::open_history_db();
  };
  util::Result<void, std::string> early_wait;
  std::string early_rows_error;
  d.run_shell = [&](Started s) {
    // Both are held: a wait with no time left gives up at once.
    s.state->hooks.startup_wait = std::chrono::milliseconds(0);
    early_wait = s.history_opened();
    auto rows = s.state->with_history([](history::HistoryDb& db) { return history::get_stats_summary(db); });
    early_rows_error = rows.ok() ? "" : rows.error().text();
    s.state->hooks.startup_wait = std::chrono::seconds(30);
    // History is released while audio is still held. If the opening had to wait for the prewarm,
    // the next call would run into its 30 seconds and fail.
    release_history.set_value();
    auto opened = s.history_opened();
    EXPECT_TRUE(opened.ok()) << opened.error();
    release_audio.set_value();
    // Taking the lock through the state waits for the prewarm to end, so the empty manager is the
    // final result and not one seen too early.
    EXPECT_FALSE(*s.state->lock_audio_manager());  // the prewarm has ended (and failed)
    started.emplace(std::move(s));
    return 0;
  };
  EXPECT_EQ(run_startup({"quilnex"}, d), 0);
  // The threads have to be joined before the vector goes, since destroying a joinable std::thread
  // ends the process.
  for (std::thread& t : threads) t.join();
  ASSERT_FALSE(early_wait.ok());
  EXPECT_EQ(early_wait.error(), "Failed to open history database: still opening after 0 ms");
  EXPECT_EQ(early_rows_error, kHistoryNotOpen);
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->state->history_db);
  EXPECT_TRUE(started->state->with_history([](history::HistoryDb& db) { return history::get_stats_summary(db); }).ok());
  EXPECT_NE(log.text().find("Failed to prewarm audio device (will retry on first recording): No input device available"),
            std::string::npos);
}

// The desktop check comes after logging, so this failure is both reported to the user and found in
// the log. No settings are read and no device is opened.
TEST_F(StartupFixture, NoDesktopSessionEndsRightAfterTheLogOpens) {
  desktop_error = "Cannot open the X display (DISPLAY=unset): Quilnex needs an X11 session";
  EXPECT_EQ(run_startup({"quilnex"}, deps()), 1);
  EXPECT_EQ(steps, (std::vector<std::string>{"instance", "logging", "desktop",
                                             "fatal: Cannot open the X display (DISPLAY=unset): Quilnex needs an X11 "
                                             "session"}));
  EXPECT_NE(log.text().find("Cannot open the X display (DISPLAY=unset)"), std::string::npos);
}

// A known id is not stored again. Analytics is still initialised, with enabled set to false, and
// the client then drops the events.
TEST_F(StartupFixture, KnownDeviceAndAnalyticsOff) {
  loaded.device_id = "known";
  loaded.analytics_enabled = false;
  EXPECT_EQ(run_startup({"quilnex"}, deps()), 0);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "store"), 0);
  EXPECT_EQ(analytics_enabled, false);
  EXPECT_TRUE(captured.empty());
}

// Collects spawned jobs without running them, so a test can run each one by its index at the
// moment it chooses.
struct SetupFixture : ::testing::Test {
  testing::AppFixture fx;
  std::shared_ptr<platform::fake::FakeShell> shell = std::make_shared<platform::fake::FakeShell>();
  std::vector<std::function<void()>> spawned;
  // The dashboard starts visible. Tests that check whether something shows it have to hide it
  // first.
  SetupContext ctx() {
    shell->add_window(std::string(kIslandLabel));
    platform::fake::FakeWindow dash;
    dash.visible = true;
    shell->add_window(std::string(kDashboardLabel), dash);
    SetupContext c;
    c.shell = shell;
    c.ui = std::make_shared<ShellUi>(shell);
    c.state = fx.state;
    c.spawn = [this](std::function<void()> job) { spawned.push_back(std::move(job)); };
    return c;
  }
};

// The scheme's registration fails on purpose: setup still succeeds and only logs a warning.
TEST_F(SetupFixture, PlacesIslandBuildsTrayAndHidesTheClosedDashboard) {
  SetupContext c = ctx();
  c.register_scheme = []() -> util::Result<void, std::string> { return util::unexpected(std::string("read-only")); };
  ASSERT_TRUE(build_tray(shell).ok());
  ASSERT_TRUE(setup(c).ok());
  ASSERT_GE(shell->ops().size(), 2u);
  // The tray comes first in the list because this test builds it before calling setup.
  EXPECT_EQ(shell->ops()[0], "create_tray");
  EXPECT_EQ(shell->ops()[1], "set_position island 426,6");
  ASSERT_TRUE(shell->tray());
  EXPECT_EQ(shell->tray()->tooltip, "Quilnex - AI 语音输入");
  ASSERT_EQ(shell->tray()->items.size(), 2u);
  EXPECT_EQ(shell->tray()->items[0].id, "show");
  EXPECT_EQ(shell->tray()->items[0].text, "打开控制台");
  EXPECT_EQ(shell->tray()->items[1].text, "退出");
  EXPECT_NE(fx.log.text().find("WARN quilnex_lib] [auth-deeplink] could not register the quilnex:// scheme: read-only"),
            std::string::npos);

  shell->request_close(std::string(kDashboardLabel));
  // Closing the dashboard only hides it. The window has to survive, since the tray's "show" brings
  // the same one back.
  ASSERT_TRUE(shell->window(std::string(kDashboardLabel)));
  EXPECT_FALSE(shell->window(std::string(kDashboardLabel))->visible);
  shell->tray()->on_menu("show");
  EXPECT_TRUE(shell->window(std::string(kDashboardLabel))->visible);
  EXPECT_TRUE(shell->window(std::string(kDashboardLabel))->focused);
  // The fake shell throws in place of ending the process, so the code after the quit can still be
  // checked.
  EXPECT_THROW(shell->tray()->on_menu("quit"), platform::fake::FakeShell::FakeQuit);
  EXPECT_EQ(shell->quit_code(), 0);
}

// Another program holds history.db locked while a row waits for it, and the user quits
// from the tray: the row gets its last try during the quit's grace. The pauses of that try
// move the clock; the lock ends at the first one, or never.
TEST(Quit, QuittingGivesTheRowsWaitingForALockedHistoryTheirLastTry) {
  struct Case {
    const char* what;
    bool lock_ends;
  };
  for (const Case& c : {Case{"the lock ends during the grace", true}, Case{"the lock outlasts the grace", false}}) {
    SCOPED_TRACE(c.what);
    testing::AppFixture app;
    auto tray_shell = std::make_shared<platform::fake::FakeShell>();
    auto other = history::sql::Db::open(app.dir.path() / "history.db");
    ASSERT_TRUE(other.ok()) << other.error();
    // A second connection takes the database's write lock at once, so the state's own connection
    // cannot write until the COMMIT.
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE").ok());

    util::FakeClock clock;
    // Each pause moves the clock by its full length, so the grace passes without real waiting. The
    // first pause can run an action, which ends the lock exactly between two tries.
    struct Pauses : util::Sleeper {
      util::FakeClock& clock;
      std::function<void()> at_first;
      int count = 0;
      explicit Pauses(util::FakeClock& c) : clock(c) {}
      void sleep_for(std::chrono::nanoseconds d) override {
        clock.advance(d);
        if (count++ == 0 && at_first) at_first();
      }
    } pauses(clock);
    if (c.lock_ends) pauses.at_first = [&] { ASSERT_TRUE(other->exec("COMMIT").ok()); };
    app.state->history_db->set_timing(clock, pauses);

    std::vector<std::string> stored;
    history::store_history(*app.state->history_db, history::HistoryRow{"raw words", "the waiting words", "chat", ""},
                           [&](util::Result<history::HistoryEntry> e) {
                             stored.push_back(e ? e->polished_text : "failed: " + e.error().text());
                           });
    // The callback runs once the row's fate is settled. That it has not run yet shows the row is
    // waiting and was not given up at the first locked try.
    ASSERT_TRUE(stored.empty()) << "the row was stored while the lock was held";

    // The tray is given the state, through which the quit can reach the waiting rows.
    ASSERT_TRUE(build_tray(tray_shell, app.state).ok());
    EXPECT_THROW(tray_shell->tray()->on_menu("quit"), platform::fake::FakeShell::FakeQuit);
    EXPECT_EQ(tray_shell->quit_code(), 0);
    EXPECT_GE(pauses.count, 1) << "the quit gave the row no try while the database was locked";

    if (!c.lock_ends) {
      // The lock that outlasted the grace ends only now, after the quit, so it cannot have helped
      // the row.
      ASSERT_TRUE(other->exec("COMMIT").ok());
    }
    auto page = history::get_history(*app.state->history_db, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    const std::string log = app.log.text();
    if (c.lock_ends) {
      ASSERT_EQ(page->entries.size(), 1u) << "the waiting row is not in the file after the quit\n" << log;
      EXPECT_EQ(page->entries[0].polished_text, "the waiting words");
      // Exactly one callback with the stored text: the retry neither repeats the report nor adds
      // an earlier failure to it.
      EXPECT_EQ(stored, std::vector<std::string>{"the waiting words"});
      EXPECT_EQ(log.find("lost at quit"), std::string::npos) << log;
    } else {
      EXPECT_TRUE(page->entries.empty());
      // The grace is the quit's whole wait: its pauses end once it has passed.
      EXPECT_LE(pauses.count, static_cast<int>(history::kQuitGrace / history::kQuitRetryPause) + 1);
      EXPECT_NE(log.find("Failed to save history: 1 entries still waiting for the locked database are lost at quit"),
                std::string::npos)
          << log;
      // The loss is logged as a count only, so the user's words stay out of the log.
      EXPECT_EQ(log.find("the waiting words"), std::string::npos) << "the lost row's text is in the log";
    }
  }
}

// A launch the instance took just before the quit is refused in the log, not dropped in
// silence; from the quit on the instance takes no launch, and one that comes meanwhile
// waits for the lock instead of being answered by an instance about to end.
TEST_F(SetupFixture, TheQuitStopsTakingLaunchesAndRefusesThoseNotActedOnInWords) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "quilnex";
  auto first = platform::claim_instance(dir, {});
  ASSERT_TRUE(first.ok() && first->listener) << (first ? "" : first.error());
  SetupContext c = ctx();
  c.listener = std::move(first->listener);
  ASSERT_TRUE(setup(c).ok());
  // Setup fills in this function, so here the tray has to be built after setup, unlike in the
  // tests where the tray stands alone.
  ASSERT_TRUE(c.stop_taking_launches);
  ASSERT_TRUE(build_tray(shell, fx.state, c.stop_taking_launches).ok());

  // Taken, and waiting for the main thread when the quit comes.
  auto taken = platform::claim_instance(dir, {"quilnex", "quilnex://settings"});
  ASSERT_TRUE(taken.ok() && taken->handed_over) << (taken ? "" : taken.error());
  EXPECT_THROW(shell->tray()->on_menu("quit"), platform::fake::FakeShell::FakeQuit);
  const std::string log = fx.log.text();
  EXPECT_NE(log.find("INFO quilnex_lib] Quitting: 退出 chosen in the tray"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN quilnex_lib] [auth-deeplink] 1 launches that came while Quilnex quit were refused"),
            std::string::npos)
      << log;

  // The refused launch would otherwise spend its whole waiting time for real; here its sleeps move
  // the clock.
  struct Time : util::Sleeper {
    util::FakeClock clock;
    void sleep_for(std::chrono::nanoseconds d) override { clock.advance(d); }
  } time;
  platform::InstanceOptions o;
  o.clock = &time.clock;
  o.sleeper = &time;
  // The quitting instance still holds its claim but answers no more, so this launch neither hands
  // over nor becomes the instance.
  auto during = platform::claim_instance(dir, {"quilnex", "quilnex://settings"}, o);
  ASSERT_FALSE(during.ok()) << "a launch was answered by the quitting instance";
  EXPECT_NE(during.error().find("Quilnex is already running"), std::string::npos) << during.error();
  // Once the process has gone, the next launch is the instance.
  c.listener.reset();
  // The reset above lets go of the claim, as the end of the process would, and this launch can
  // take it.
  auto next = platform::claim_instance(dir, {});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_TRUE(next->listener);
}

TEST_F(SetupFixture, ATrayThatCannotBeMadeIsTheError) {
  // Makes the fake shell fail this one operation; its error is passed on unchanged.
  shell->fail("create_tray");
  auto r = build_tray(shell);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "create_tray failed");
}

TEST_F(SetupFixture, SessionCheckShowsTheDashboardOnlyWithoutAServer) {
  SetupContext c = ctx();
  int restores = 0;
  c.restore_session = [&] { ++restores; };
  bool hotkeys = false;
  c.hotkey_loop = [&] { hotkeys = true; };
  // The session check, the hotkeys and the connections' set-up start before the windows,
  // not in the setup step.
  start_before_windows(c);
  // The jobs are told apart by position: 0 is the session check and 1 the hotkey loop. Setup must
  // add none of its own, or the session check could run twice.
  ASSERT_EQ(spawned.size(), 3u);
  ASSERT_TRUE(setup(c).ok());
  EXPECT_EQ(spawned.size(), 3u);
  (void)shell->hide(kDashboardLabel);
  spawned[1]();
  EXPECT_TRUE(hotkeys);
  // With a server address set, the check restores the session. Pending work is run before looking
  // at the dashboard, so a wrongly queued show would be seen.
  spawned[0]();
  EXPECT_EQ(restores, 1);
  shell->run_pending();
  EXPECT_FALSE(shell->is_visible(kDashboardLabel));
  EXPECT_NE(fx.log.text().find("Session active, no setup needed"), std::string::npos);

  // The lock lasts for this statement only, so the check below can read the settings. The empty
  // address makes the check ask for setup.
  fx.state->settings.lock()->quilnex_server_url.clear();
  startup_session_check(*shell, *fx.state, {});
  EXPECT_FALSE(shell->is_visible(kDashboardLabel));  // queued to the main thread
  shell->run_pending();
  EXPECT_TRUE(shell->is_visible(kDashboardLabel));
  EXPECT_NE(fx.log.text().find("Setup needed, showing Dashboard"), std::string::npos);
}

// Covers the whole path of a second launch: the socket, the listener, the handler set by setup,
// the queue of the main thread and the window.
TEST_F(SetupFixture, SecondLaunchThroughTheSocketShowsTheDashboard) {
  testing::TempDir tmp;
  auto claim = platform::claim_instance(tmp.path() / "q", {"quilnex"});
  ASSERT_TRUE(claim.ok());
  SetupContext c = ctx();
  c.listener = std::move(claim->listener);
  ASSERT_TRUE(setup(c).ok());
  (void)shell->hide(kDashboardLabel);
  // Without a link the launch asks for the dashboard. The loop below polls for the queued work for
  // about 5 seconds, 500 rounds of 10 ms, because the listener works beside this thread.
  auto second = platform::claim_instance(tmp.path() / "q", {"quilnex"});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->handed_over);
  // The listener queues the dashboard to the main thread once it has read the launch.
  for (int i = 0; i < 500 && shell->run_pending() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(shell->is_visible(kDashboardLabel));
}

}  // namespace
}  // namespace quilnex::app
