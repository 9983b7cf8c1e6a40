// The uplink's ARP setting while zornfhost holds it, on a setting and a
// directory of kept values in a temporary directory: silenced while held,
// its value back once let go, also the value a holder killed outright left;
// a second holder refused; a kept place that another user could have made
// or changed refused before the setting changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "host/uplink_arp.h"

// What runs once before the next lock of a kept file is taken (the linker
// hands the holder's flock to the test).
std::function<void()> before_next_lock;

extern "C" int __real_flock(int fd, int operation);
extern "C" int __wrap_flock(int fd, int operation) {
  if (before_next_lock) std::exchange(before_next_lock, nullptr)();
  return __real_flock(fd, operation);
}

namespace {

namespace fs = std::filesystem;
using zornfhost::ArpHold;
using zornfhost::UplinkArp;

constexpr uid_t kNobody = 65534;

std::string read_file(const fs::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

class UplinkArpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zornf-arp.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    places_ = {(root_ / "conf").string(), (root_ / "kept").string()};
    set("eth9", "0\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // The uplink's arp_ignore as the kernel shows it.
  void set(const std::string &uplink, const std::string &text) {
    fs::create_directories(setting(uplink).parent_path());
    write_file(setting(uplink), text);
  }
  fs::path setting(const std::string &uplink) const { return root_ / "conf" / uplink / "arp_ignore"; }
  // The kept file's name is read by the package's removal too.
  fs::path kept(const std::string &uplink) const {
    struct stat ns;
    stat("/proc/thread-self/ns/net", &ns);
    return root_ / "kept" / ("arp_ignore." + std::to_string(ns.st_ino) + "." + uplink);
  }
  // What a holder killed outright leaves: its file, unlocked, and the
  // setting silenced.
  void leave_kept(const std::string &uplink, const std::string &text) {
    fs::create_directory(root_ / "kept");
    chmod((root_ / "kept").c_str(), 0700);
    int fd = open(kept(uplink).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    set(uplink, "8\n");
  }

  fs::path root_;
  zornfhost::ArpPlaces places_;
};

TEST_F(UplinkArpTest, TheUplinkAnswersNoArpWhileHeldAndItsValueComesBack) {
  for (const char *was : {"0\n", "1\n", "2\n", "8\n"}) {
    SCOPED_TRACE(was);
    set("eth9", was);
    UplinkArp arp;
    testing::internal::CaptureStderr();
    ASSERT_EQ(arp.Hold("eth9", places_), ArpHold::kHeld);
    const std::string said = testing::internal::GetCapturedStderr();
    if (std::string(was) == "8\n")
      EXPECT_EQ(said, "") << "a line for a silence that changed nothing";
    else
      EXPECT_NE(said.find("answers no ARP now (arp_ignore 8, was " + std::string(was, 1) + ")"), std::string::npos)
          << said;
    EXPECT_EQ(read_file(setting("eth9")), "8\n");
    EXPECT_EQ(read_file(kept("eth9")), was) << "kept before the setting changes";
    EXPECT_EQ(fs::status(root_ / "kept").permissions(), fs::perms::owner_all);
    arp.Release();
    EXPECT_EQ(read_file(setting("eth9")), was);
    EXPECT_FALSE(fs::exists(kept("eth9")));
  }
}

TEST_F(UplinkArpTest, AValueLeftByAHolderKilledOutrightComesBackAtTheNextOnesEnd) {
  struct Case {
    const char *name, *left, *now, *after;
  } cases[] = {
      {"left 0", "0\n", "8\n", "0\n"},
      {"left 2", "2\n", "8\n", "2\n"},
      {"set since", "0\n", "1\n", "1\n"},
      {"killed before it read the setting", "", "8\n", "8\n"},
      {"unreadable", "x1\n", "8\n", "8\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    leave_kept("eth9", c.left);
    set("eth9", c.now);
    {
      UplinkArp arp;
      ASSERT_EQ(arp.Hold("eth9", places_), ArpHold::kHeld);
      EXPECT_EQ(read_file(setting("eth9")), "8\n");
    }
    EXPECT_EQ(read_file(setting("eth9")), c.after);
    EXPECT_FALSE(fs::exists(kept("eth9")));
  }
}

TEST_F(UplinkArpTest, ASecondHolderOfTheUplinkIsRefusedUntilTheFirstLetsGo) {
  set("eth8", "2\n");
  UplinkArp first, second, other;
  ASSERT_EQ(first.Hold("eth9", places_), ArpHold::kHeld);
  EXPECT_EQ(second.Hold("eth9", places_), ArpHold::kServed);
  EXPECT_EQ(read_file(kept("eth9")), "0\n") << "the refused one changed the kept value";
  EXPECT_EQ(other.Hold("eth8", places_), ArpHold::kHeld) << "another uplink is another's to hold";
  second.Release();
  EXPECT_EQ(read_file(setting("eth9")), "8\n") << "the refused one let the uplink go";
  first.Release();
  EXPECT_EQ(read_file(setting("eth9")), "0\n");
  EXPECT_EQ(second.Hold("eth9", places_), ArpHold::kHeld);
  second.Release();
  other.Release();
  EXPECT_EQ(read_file(setting("eth8")), "2\n");
}

// A value that cannot be written to its file (no room for it) is not
// kept: the setting stays as it is and no file is left.
TEST_F(UplinkArpTest, AValueThatCannotBeKeptChangesNothing) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  UplinkArp arp;
  const ArpHold held = arp.Hold("eth9", places_);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(held, ArpHold::kUnsafe);
  EXPECT_EQ(read_file(setting("eth9")), "0\n");
  EXPECT_FALSE(fs::exists(kept("eth9")));
}

// A setting that cannot be read is kept as no value: a value a holder
// killed outright left is not put back by the next one.
TEST_F(UplinkArpTest, ASettingThatCannotBeReadIsKeptAsNoValue) {
  leave_kept("eth9", "2\n");
  fs::remove(setting("eth9"));
  UplinkArp arp;
  ASSERT_EQ(arp.Hold("eth9", places_), ArpHold::kHeld);
  EXPECT_EQ(read_file(kept("eth9")), "");
}

// The holder lets go (its file removed) after another opened that file and
// before it locks it: the other takes a file of its own, which a third
// holder finds held.
TEST_F(UplinkArpTest, AFileLetGoBeforeItIsLockedIsTakenAnew) {
  UplinkArp first, second, third;
  ASSERT_EQ(first.Hold("eth9", places_), ArpHold::kHeld);
  before_next_lock = [&] { first.Release(); };
  EXPECT_EQ(second.Hold("eth9", places_), ArpHold::kHeld);
  EXPECT_EQ(read_file(kept("eth9")), "0\n") << "the value kept in the file at the name";
  EXPECT_EQ(third.Hold("eth9", places_), ArpHold::kServed);
  second.Release();
  EXPECT_EQ(read_file(setting("eth9")), "0\n");
}

// The setting and the kept file as they are read: decimal digits, 9 at
// most, then one newline or nothing.
TEST(ArpValue, DigitsAndOneNewlineOnly) {
  struct Case {
    const char *text;
    int value;  // -1: refused
  } cases[] = {
      {"0\n", 0}, {"8", 8}, {"123456789\n", 123456789}, {"1234567890\n", -1}, {"", -1},
      {"\n", -1}, {"1\n\n", -1}, {"1 \n", -1},  {"-1\n", -1},        {"x1\n", -1},
  };
  for (const Case &c : cases) {
    int value = -1;
    const bool read = zornfhost::parse_arp_value(c.text, strlen(c.text), &value);
    EXPECT_EQ(read ? value : -1, c.value) << c.text;
  }
}

TEST_F(UplinkArpTest, AValueThatCannotGoBackStaysKeptForTheNextHolder) {
  {
    UplinkArp arp;
    ASSERT_EQ(arp.Hold("eth9", places_), ArpHold::kHeld);
    fs::remove(setting("eth9"));
    fs::create_directory(setting("eth9"));  // not writable: EISDIR
  }
  EXPECT_EQ(read_file(kept("eth9")), "0\n");
  fs::remove(setting("eth9"));
  set("eth9", "8\n");
  {
    UplinkArp arp;
    ASSERT_EQ(arp.Hold("eth9", places_), ArpHold::kHeld);
  }
  EXPECT_EQ(read_file(setting("eth9")), "0\n");
}

TEST_F(UplinkArpTest, ANameThatCouldLeadOutOfThePlacesIsRefused) {
  set("x", "0\n");
  for (const char *name : {"../conf/x", "a/b", ".", "..", ""}) {
    SCOPED_TRACE(name);
    UplinkArp arp;
    EXPECT_EQ(arp.Hold(name, places_), ArpHold::kUnsafe);
  }
  EXPECT_EQ(read_file(setting("x")), "0\n");
}

TEST_F(UplinkArpTest, AnUplinkThatWentAwayLeavesNothingKept) {
  {
    UplinkArp arp;
    ASSERT_EQ(arp.Hold("eth9", places_), ArpHold::kHeld);
    fs::remove_all(setting("eth9").parent_path());
  }
  EXPECT_FALSE(fs::exists(kept("eth9")));
  EXPECT_FALSE(fs::exists(setting("eth9"))) << "a setting was made for a device that is gone";
}

// Each place as another user could have made or changed it: refused, the
// setting as it was.
TEST_F(UplinkArpTest, AKeptPlaceThatIsNotRootsAloneIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const fs::path dir = root_ / "kept", elsewhere = root_ / "elsewhere";
  struct Case {
    const char *name;
    std::function<void()> make;
  } cases[] = {
      {"directory for all", [&] { chmod(dir.c_str(), 0755); }},
      {"directory for its group", [&] { chmod(dir.c_str(), 0750); }},
      {"directory of another user", [&] { ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0); }},
      {"directory a symbolic link",
       [&] {
         fs::remove_all(dir);
         fs::create_directory(elsewhere);
         chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, dir);
       }},
      {"file of another user", [&] { ASSERT_EQ(chown(kept("eth9").c_str(), kNobody, kNobody), 0); }},
      {"file for all", [&] { chmod(kept("eth9").c_str(), 0644); }},
      {"file for others", [&] { chmod(kept("eth9").c_str(), 0604); }},
      {"file a symbolic link",
       [&] {
         fs::remove(kept("eth9"));
         write_file(elsewhere, "0\n");
         chmod(elsewhere.c_str(), 0600);
         fs::create_symlink(elsewhere, kept("eth9"));
       }},
      {"file with a second name", [&] { fs::create_hard_link(kept("eth9"), root_ / "second"); }},
      {"file a directory",
       [&] {
         fs::remove(kept("eth9"));
         fs::create_directory(kept("eth9"));
         chmod(kept("eth9").c_str(), 0700);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path &p : {dir, elsewhere, root_ / "second"}) fs::remove_all(p);
    leave_kept("eth9", "1\n");
    set("eth9", "0\n");
    c.make();
    UplinkArp arp;
    EXPECT_EQ(arp.Hold("eth9", places_), ArpHold::kUnsafe);
    EXPECT_EQ(read_file(setting("eth9")), "0\n");
  }
}

}  // namespace
