// The focused-element probe against a scripted accessibility tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include "context/context.h"
#include "context/uia.h"
#include "platform/fake/accessibility.h"
#include "platform/fake/desktop.h"
#include "support/log_capture.h"
#include "util/utf.h"

namespace quilnex::context::uia {
namespace {

using platform::TextSpan;
using platform::fake::FakeElement;
using platform::fake::FakeAppWindow;

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop->add_window(FakeAppWindow(0x10, {"t", "gedit", kPid, platform::WindowKind::Normal}));
    CONTEXT_TARGET_WINDOW.store(0x10);
  }
  void TearDown() override { CONTEXT_TARGET_WINDOW.store(0); }
  std::optional<UiaProbeResult> probe(const FakeElement& e, bool browser = false) {
    a11y->set_focused(kPid, e);
    return query_with_timeout(browser);
  }
  static constexpr std::uint32_t kPid = 900;
  platform::fake::ScopedFakeDesktop desktop;
  platform::fake::ScopedFakeAccessibility a11y;
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(ProbeTest, CaretInTheMiddle) {
  FakeElement e;
  e.text = "hello world";
  e.selections = std::vector<TextSpan>{{5, 5}};
  auto r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(*r->snapshot, (UiaSnapshot{"hello", " world", "", "hello world", true}));
  EXPECT_FALSE(r->browser_url);
}

TEST_F(ProbeTest, OnlyTheFirstSelectionCounts) {
  FakeElement e;
  e.text = "one two three";
  e.selections = std::vector<TextSpan>{{4, 7}, {8, 13}};
  auto r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->selected_text, "two");
  EXPECT_EQ(r->snapshot->before_text, "one ");
  EXPECT_EQ(r->snapshot->after_text, " three");
}

TEST_F(ProbeTest, LimitsCutOnCharacterBoundaries) {
  // 3,000 Chinese characters (3 bytes each), caret at the end.
  FakeElement e;
  e.text = repeat("汉", 3000);
  e.selections = std::vector<TextSpan>{{3000, 3000}};
  auto r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->before_text, repeat("汉", 166));  // 498 bytes
  EXPECT_TRUE(util::is_valid_utf8(r->snapshot->before_text));
  EXPECT_EQ(r->snapshot->value_text, repeat("汉", 2000));
  EXPECT_EQ(r->snapshot->after_text, "");

  // A selection of astral characters is cut at 2,000 UTF-16 units, after at 200.
  e.text = repeat("😀", 1500) + repeat("b", 300);
  e.selections = std::vector<TextSpan>{{0, 1500}};
  r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->selected_text, repeat("😀", 1000));
  EXPECT_EQ(r->snapshot->after_text, repeat("b", 200));
  EXPECT_EQ(r->snapshot->before_text, "");
}

TEST_F(ProbeTest, ValuePatternWithoutTextPattern) {
  FakeElement e;
  e.control_type = platform::control_type::kComboBox;
  e.text_pattern = false;
  e.value_pattern = true;
  // A three-byte character at bytes 1,998 to 2,000.
  e.value = repeat("a", 1998) + "汉" + "tail";
  auto r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->value_text, repeat("a", 1998));
  EXPECT_TRUE(r->snapshot->editable);
  EXPECT_EQ(r->snapshot->before_text, "");
}

TEST_F(ProbeTest, ElementsThatTakeNoText) {
  FakeElement button;
  button.control_type = platform::control_type::kButton;
  button.text_pattern = false;
  auto r = probe(button);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->snapshot);

  // An Edit whose value cannot be read still takes text.
  FakeElement edit;
  edit.text_pattern = false;
  r = probe(edit);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(*r->snapshot, (UiaSnapshot{"", "", "", "", true}));

  // Text without selection support: only the whole text.
  FakeElement label;
  label.control_type = platform::control_type::kText;
  label.text = "Status: ready";
  label.selections = std::nullopt;
  r = probe(label);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(*r->snapshot, (UiaSnapshot{"", "", "", "Status: ready", false}));

  // An unreadable control type counts as no type.
  FakeElement broken;
  broken.control_type = std::nullopt;
  broken.text_pattern = false;
  r = probe(broken);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->snapshot);
}

TEST_F(ProbeTest, PasswordFieldsAreNeverRead) {
  FakeElement e;
  e.password = true;
  e.text = "hunter2";
  e.selections = std::vector<TextSpan>{{0, 7}};
  auto r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(*r->snapshot, (UiaSnapshot{"", "", "", "", true}));
  EXPECT_EQ(a11y->element_reads(), 0);
}

TEST_F(ProbeTest, BrowserAddressField) {
  FakeElement page;
  page.control_type = platform::control_type::kDocument;
  FakeElement search;
  search.name = "Search the page";
  search.value_pattern = true;
  search.value = "not this";
  FakeElement empty_address;
  empty_address.name = "ADDRESS bar";
  empty_address.value_pattern = true;
  empty_address.value = "";
  FakeElement address;
  address.name = "地址和搜索栏";
  address.value_pattern = true;
  address.value = "https://example.com/";
  page.window_edits = {search, empty_address, address};

  auto r = probe(page, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->browser_url, "https://example.com/");

  // Chromium's address field offers its text alone, no value of its own.
  FakeElement omnibox;
  omnibox.name = "Address and search bar";
  omnibox.text = "127.0.0.1:8080/mail";
  page.window_edits = {search, omnibox, address};
  r = probe(page, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->browser_url, "127.0.0.1:8080/mail");

  // Not a browser: nothing besides the focused element is read.
  int reads = a11y->element_reads();
  page.text = "";
  page.selections = std::nullopt;
  r = probe(page, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->browser_url);
  EXPECT_EQ(a11y->element_reads() - reads, 0);

  // No top-level window: no address, the snapshot still there.
  page.in_window = false;
  r = probe(page, true);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_FALSE(r->browser_url);
}

// Firefox answers nothing for a range that passes the text's end, and puts a zero-width
// no-break space after each emoji: every range asked ends within the text, and those
// spaces are dropped from what is read.
TEST_F(ProbeTest, RangesEndWithinTheTextAndZeroWidthSpacesAreDropped) {
  const std::string smile = "\xF0\x9F\x98\x80";
  const std::string zwnbsp = "\xEF\xBB\xBF";
  struct Row {
    const char* what;
    std::string text;
    TextSpan selection;
    UiaSnapshot want;
  };
  const Row rows[] = {
      {"caret at the end", "Hello world", {11, 11}, {"Hello world", "", "", "Hello world", true}},
      {"selection to the end", "Hello world", {6, 11}, {"Hello ", "", "world", "Hello world", true}},
      {"caret after an emoji", "Hi " + smile + zwnbsp + " there", {5, 5},
       {"Hi " + smile, " there", "", "Hi " + smile + " there", true}},
      {"an emoji selected", smile + zwnbsp + smile + zwnbsp, {2, 4}, {smile, "", smile, smile + smile, true}},
  };
  for (const Row& row : rows) {
    FakeElement e;
    e.text = row.text;
    e.nothing_past_end = true;
    e.selections = std::vector<TextSpan>{row.selection};
    FakeElement address;
    address.name = "Search with Google or enter address";
    address.text = "http://127.0.0.1:8080/" + smile + zwnbsp;
    address.nothing_past_end = true;
    e.window_edits = {address};
    auto r = probe(e, true);
    ASSERT_TRUE(r && r->snapshot) << row.what;
    EXPECT_EQ(*r->snapshot, row.want) << row.what;
    EXPECT_EQ(r->browser_url, "http://127.0.0.1:8080/" + smile) << row.what;
  }
}

TEST_F(ProbeTest, ServiceUnavailableOrNoFocus) {
  testing::LogCapture log;
  a11y->fail_init("no accessibility bus");
  EXPECT_FALSE(query_with_timeout(false));
  EXPECT_NE(log.text().find("Failed to create IUIAutomation: no accessibility bus"), std::string::npos);

  a11y->fail_init(std::nullopt);
  EXPECT_FALSE(query_with_timeout(false));
  EXPECT_NE(log.text().find("GetFocusedElement failed: no focused element"), std::string::npos) << log.text();
}

// The accessibility service would answer a question about our own process by running our
// own windows' handlers on the probe thread; our windows are left unread and the service is
// not asked at all.
TEST_F(ProbeTest, OurOwnWindowIsNotAskedFor) {
  testing::LogCapture log;
  const auto self = static_cast<std::uint32_t>(::getpid());
  desktop->add_window(FakeAppWindow(0x20, {"Quilnex", "quilnex", self, platform::WindowKind::Normal}));
  FakeElement e;
  e.text = "our own field";
  a11y->set_focused(self, e);
  CONTEXT_TARGET_WINDOW.store(0x20);
  EXPECT_FALSE(query_with_timeout(false));
  EXPECT_EQ(a11y->queries(), 0);
  EXPECT_NE(log.text().find("The target window is Quilnex's own"), std::string::npos) << log.text();

  // Another application's window is read as before.
  CONTEXT_TARGET_WINDOW.store(0x10);
  auto r = probe(e);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->value_text, "our own field");
  EXPECT_EQ(a11y->last_pid(), kPid);
}

// A window that names no process (Tk's) is not asked for as "any application": the
// service would answer with the first focused element of any program on the bus, such as
// another program's field with a selection behind it. Nothing of it is read.
TEST_F(ProbeTest, AWindowWithoutAProcessIsNotAskedFor) {
  desktop->add_window(FakeAppWindow(0x30, {"Tk", "", 0, platform::WindowKind::Normal}));
  FakeElement behind;
  behind.text = "another program's secret";
  behind.selections = std::vector<TextSpan>{{0, 7}};
  a11y->set_focused(0, behind);
  a11y->set_focused(kPid, behind);
  CONTEXT_TARGET_WINDOW.store(0x30);
  auto r = query_with_timeout(false);
  EXPECT_FALSE(r && r->snapshot) << r->snapshot->value_text;
  EXPECT_EQ(a11y->queries(), 0);
}

TEST_F(ProbeTest, HungProbeAnswersAbsentAndTheNextOneWorks) {
  testing::LogCapture log;
  FakeElement e;
  e.text = "after the hang";
  a11y->set_focused(kPid, e);
  a11y->hang_next();
  EXPECT_FALSE(query_with_timeout(false));
  EXPECT_NE(log.text().find("UIAutomation query timed out (500ms)"), std::string::npos);

  a11y->release_hang();
  auto r = query_with_timeout(false);
  ASSERT_TRUE(r && r->snapshot);
  EXPECT_EQ(r->snapshot->value_text, "after the hang");
}

}  // namespace
}  // namespace quilnex::context::uia
