/*
 * Checks that write_file_atomic puts complete new content in place or changes nothing, and that
 * read_file returns exact bytes or a telling error. Most writes are followed by a listing of the
 * folder, because a temporary file left behind would show up there. Failures are provoked with
 * paths of the wrong shape, and reads are also tried on a FIFO, a device and files around the size
 * cap.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace quilnex::util {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class AtomicFile : public ::testing::Test {
 protected:
  // Names in the test folder, to see that no temporary file is left behind.
  std::set<std::string> names(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // The mask keeps the set-id and sticky bits along with the permissions, so an unexpected one of
  // those would fail the comparison as well.
  unsigned mode_of(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  quilnex::testing::TempDir dir_;
};

TEST_F(AtomicFile, CreatesAndReplacesWithExactBytes) {
  const fs::path target = dir_.path() / "settings.json";
  // The s suffix keeps the zero byte: the string has five bytes, where a plain literal would be
  // cut after the first.
  const std::string binary = "a\0b\xFF\n"s;
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // spans many write/read calls

  // The order matters: the empty and the short content follow 3 MB of data, so any rest of the
  // longer file would be seen.
  for (const std::string& content : {binary, big, ""s, "short"s}) {
    ASSERT_TRUE(write_file_atomic(target, content).ok());
    auto back = read_file(target);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value().size(), content.size());
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
    EXPECT_TRUE(back.value() == content);
    EXPECT_EQ(names(dir_.path()), std::set<std::string>{"settings.json"});
  }
}

TEST_F(AtomicFile, GivesTheRequestedMode) {
  const fs::path target = dir_.path() / "f";
  put(target, "old");
  ::chmod(target.c_str(), 0666);
  // The file starts out as 0666, and each later pass finds the mode of the one before. The result
  // must come from the argument and not from the file being replaced.
  for (unsigned mode : {0640u, 0600u, 0755u}) {
    ASSERT_TRUE(write_file_atomic(target, "x", mode).ok());
    EXPECT_EQ(mode_of(target), mode);
  }
  ASSERT_TRUE(write_file_atomic(dir_.path() / "g", "x").ok());
  EXPECT_EQ(mode_of(dir_.path() / "g"), 0600u) << "default mode";
}

TEST_F(AtomicFile, NameAtTheLengthLimitStillWorks) {
  // The temporary name adds a prefix and suffix; it must not outgrow the name limit.
  const std::string name(255, 'n');
  // 255 bytes is the usual limit for one name on Linux, so a temporary name made by simply adding
  // to this one would be refused.
  ASSERT_TRUE(write_file_atomic(dir_.path() / name, "x").ok());
  EXPECT_EQ(names(dir_.path()), std::set<std::string>{name});
}

TEST_F(AtomicFile, RelativeTargetGoesToTheCurrentFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto r = write_file_atomic("plain", "x");
  // The current folder belongs to the whole process. It is set back before the first ASSERT, which
  // would leave the function and strand later tests in a deleted folder.
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(read_file(dir_.path() / "plain").value(), "x");
  EXPECT_EQ(names(dir_.path()), std::set<std::string>{"plain"});
}

TEST_F(AtomicFile, FailureLeavesEverythingAsItWas) {
  // The tests run as root, so failures come from the shape of the path, not permissions.
  put(dir_.path() / "keep", "old content");
  put(dir_.path() / "plain_file", "i am a file");
  fs::create_directory(dir_.path() / "a_dir");
  put(dir_.path() / "a_dir" / "inside", "inside");

  // Each target fails for a different reason: the parent is missing, the parent is a file, or the
  // target is itself a folder.
  struct Case {
    fs::path target;
    std::errc expected;
  };
  const Case cases[] = {
      {dir_.path() / "missing" / "f", std::errc::no_such_file_or_directory},
      {dir_.path() / "plain_file" / "f", std::errc::not_a_directory},
      {dir_.path() / "a_dir", std::errc::is_a_directory},
  };
  // Taken once before the loop, so a leftover from any of the failed writes shows as an extra
  // name.
  const auto names_before = names(dir_.path());
  for (const auto& c : cases) {
    auto r = write_file_atomic(c.target, "new content");
    ASSERT_FALSE(r.ok()) << c.target;
    EXPECT_EQ(r.error(), c.expected) << c.target << ": " << r.error().message();
    EXPECT_EQ(names(dir_.path()), names_before) << c.target;
    EXPECT_EQ(names(dir_.path() / "a_dir"), std::set<std::string>{"inside"}) << c.target;
  }
  EXPECT_EQ(read_file(dir_.path() / "keep").value(), "old content");
  EXPECT_EQ(read_file(dir_.path() / "plain_file").value(), "i am a file");
  EXPECT_EQ(read_file(dir_.path() / "a_dir" / "inside").value(), "inside");
}

// A caller can treat a missing file as a normal first start only if other failures carry another
// code. A folder, and a path that runs through a regular file, must therefore not look like "no
// such file".
TEST_F(AtomicFile, ReadErrorsTellAMissingFileApart) {
  auto missing = read_file(dir_.path() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto folder = read_file(dir_.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(folder.error(), std::errc::is_a_directory);

  put(dir_.path() / "keep", "k");
  auto under_file = read_file(dir_.path() / "keep" / "x");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error(), std::errc::not_a_directory);
}

TEST_F(AtomicFile, OnlyRegularFilesUpToTheCapAreRead) {
  const fs::path real = dir_.path() / "real";
  put(real, "content");
  const fs::path linked = dir_.path() / "linked";
  fs::create_symlink(real, linked);
  EXPECT_EQ(read_file(linked).value(), "content");  // a link to a regular file is followed

  quilnex::testing::Fifo fifo(dir_.path() / "fifo");
  const fs::path zero = dir_.path() / "zero";
  quilnex::testing::link_to_dev_zero(zero);
  // Neither may be read: the FIFO could block for want of a writer, and /dev/zero never ends. The
  // second is reached through a link, so the check has to look at the target and not at the link.
  for (const fs::path& p : {fifo.path(), zero}) {
    auto r = read_file(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), make_error_code(FileError::NotRegular)) << p;
    EXPECT_EQ(r.error().message(), "not a regular file");
  }

  const fs::path big = dir_.path() / "big";
  put(big, std::string(101, 'b'));
  // The cap is inclusive: 101 bytes pass with a cap of 101 and are refused with 100, as an error
  // and not as shortened content.
  EXPECT_EQ(read_file(big, 101).value().size(), 101u);
  auto too_big = read_file(big, 100);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error(), make_error_code(FileError::TooLarge));
  // The cap of every data file.
  put(big, std::string(kMaxDataFileBytes + 1, 'b'));
  // Called without a cap, so the default applies; one byte over kMaxDataFileBytes is enough to be
  // refused.
  EXPECT_EQ(read_file(big).error(), make_error_code(FileError::TooLarge));
}

}  // namespace
}  // namespace quilnex::util
