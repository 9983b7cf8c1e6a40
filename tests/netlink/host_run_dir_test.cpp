// zornfhost's published control port as the daemon reads it: what
// zornfhost writes is read back, and a file or directory that another user
// could have made or changed is not believed; the count of a spell of
// events another party triggers, at most one line per interval.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>

#include "netlink/host_run_dir.h"
#include "netlink/log_spell.h"

namespace {

namespace fs = std::filesystem;
using namespace zor::netlink;

// Changing a file's or directory's owner to this id needs the privilege to chown, so the cases
// that use it assume the test runs as root.
constexpr uid_t kOther = 1001;

// Each test gets a fresh temporary root; the run directory under it is not made here, so
// publish_host_port must create it itself, with mode 0700 as the first test checks.
class PublishedPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zornf-run.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
  }
  // Removes the run directory too, including whatever a spoiled case left in it.
  void TearDown() override { fs::remove_all(root_); }
  fs::path run() const { return root_ / "run"; }
  fs::path file() const { return run() / host_port_file_name(); }
  fs::path root_;
};

TEST_F(PublishedPortTest, WhatZornfhostPublishesIsReadBackAndWithdrawn) {
  std::string why;
  ASSERT_TRUE(publish_host_port(run().string(), 0x7A4E0001, &why)) << why;
  EXPECT_EQ(fs::status(run()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the port in decimal and one newline: 0x7A4E0001 is written as "2051932161\n".
  EXPECT_EQ(text, std::to_string(0x7A4E0001u) + "\n");
  EXPECT_EQ(read_host_port(run().string()), 0x7A4E0001u);
  ASSERT_TRUE(publish_host_port(run().string(), 4242, &why)) << "published again over the last";
  EXPECT_EQ(read_host_port(run().string()), 4242u);
  // Withdrawal removes the file only when it still names the given port; a later publication by
  // another run of zornfhost stays.
  withdraw_host_port(run().string(), 0x7A4E0001);
  EXPECT_EQ(read_host_port(run().string()), 4242u) << "another's port is not withdrawn";
  withdraw_host_port(run().string(), 4242);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_host_port(run().string()), std::nullopt);
  EXPECT_EQ(std::distance(fs::directory_iterator(run()), fs::directory_iterator()), 0) << "nothing left over";
}

// Each case spoils what a good publication made; the daemon then believes
// none of it (and falls back to the default port).
TEST_F(PublishedPortTest, APlaceAnotherUserCouldHaveMadeIsNotBelieved) {
  struct Case {
    const char *name;
    std::function<void(const fs::path &dir, const fs::path &file)> spoil;
  } cases[] = {
      {"file of another user", [](const fs::path &, const fs::path &f) { ASSERT_EQ(chown(f.c_str(), kOther, kOther), 0); }},
      {"file readable by others", [](const fs::path &, const fs::path &f) { chmod(f.c_str(), 0644); }},
      {"directory of another user", [](const fs::path &d, const fs::path &) { ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0); }},
      {"directory open to others", [](const fs::path &d, const fs::path &) { chmod(d.c_str(), 0777); }},
      {"a link in place of the file",
       [](const fs::path &d, const fs::path &f) {
         // The link points at the real file, whose contents and mode are still right, so only the
         // link itself is what must be refused.
         fs::rename(f, d / "elsewhere");
         fs::create_symlink(d / "elsewhere", f);
       }},
      {"a directory in place of the file",
       [](const fs::path &, const fs::path &f) {
         // The directory gets mode 0700, so only its type, not its permissions, stands against it.
         fs::remove(f);
         fs::create_directory(f);
         chmod(f.c_str(), 0700);
       }},
      {"not a port", [](const fs::path &, const fs::path &f) { std::ofstream(f, std::ios::trunc) << "0x7A4E0001\n"; }},
      {"port 0", [](const fs::path &, const fs::path &f) { std::ofstream(f, std::ios::trunc) << "0\n"; }},
      {"past a port id", [](const fs::path &, const fs::path &f) { std::ofstream(f, std::ios::trunc) << "4294967296\n"; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's spoiling, such as a directory chowned to kOther, so each publication
    // starts from nothing.
    fs::remove_all(run());
    std::string why;
    ASSERT_TRUE(publish_host_port(run().string(), 4242, &why)) << why;
    c.spoil(run(), file());
    EXPECT_EQ(read_host_port(run().string()), std::nullopt);
  }
}

// A run directory that already exists with mode 0755 is not tightened or reused: publication fails
// with the reason given and writes no file.
TEST_F(PublishedPortTest, ADirectoryNotRootsAloneIsNotPublishedIn) {
  fs::create_directory(run());
  chmod(run().c_str(), 0755);
  std::string why;
  EXPECT_FALSE(publish_host_port(run().string(), 4242, &why));
  EXPECT_EQ(why, "not a directory of root's alone (mode 0700)");
  EXPECT_FALSE(fs::exists(file()));
}

TEST(PortText, DecimalDigitsAndANewlineOnly) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t port;
  } cases[] = {
      {"2051932161\n", true, 0x7A4E0001}, {"1", true, 1}, {"4294967295\n", true, 0xFFFFFFFF},
      {"4294967296", false, 0},           {"0\n", false, 0}, {"", false, 0},
      {"\n", false, 0},                   {"12\n\n", false, 0}, {" 12", false, 0},
      {"-1", false, 0},                   {"00000000012", false, 0}, {"12x", false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t port = 0;
    EXPECT_EQ(parse_host_port(c.text, std::strlen(c.text), &port), c.ok);
    // A failed parse leaves port at 0.
    EXPECT_EQ(port, c.port);
  }
}

TEST(LogSpellTest, TheFirstAtOnceThenOneCountPerIntervalUntilOneIsQuiet) {
  using Clock = LogSpell::Clock;
  using std::chrono::seconds;
  LogSpell spell(seconds(10));
  const Clock::time_point t0{};
  // With nothing counted there is no due time at all.
  EXPECT_EQ(spell.next_due(), Clock::time_point::max());
  EXPECT_TRUE(spell.count(t0)) << "the first is logged at once";
  // Everything after the first within the spell is only counted, here 5000 events in the first
  // five seconds.
  for (int i = 1; i <= 5000; i++) EXPECT_FALSE(spell.count(t0 + std::chrono::milliseconds(i)));
  EXPECT_EQ(spell.due(t0 + seconds(9)).count, 0u) << "its interval has not ended";
  EXPECT_EQ(spell.next_due(), t0 + seconds(10));
  LogSpell::Due d = spell.due(t0 + seconds(10));
  EXPECT_EQ(d.count, 5000u);
  EXPECT_EQ(d.seconds, 10);
  EXPECT_FALSE(spell.count(t0 + seconds(12))) << "still the same spell";
  // Reported late: the count since t0+10 covers 15 seconds, the time since the last report, not
  // one interval.
  d = spell.due(t0 + seconds(25));
  EXPECT_EQ(d.count, 1u);
  EXPECT_EQ(d.seconds, 15);
  // From t0+25 to t0+40 nothing was counted, so the spell is over and no due time remains.
  EXPECT_EQ(spell.due(t0 + seconds(40)).count, 0u) << "an interval without one ends the spell";
  EXPECT_EQ(spell.next_due(), Clock::time_point::max());
  EXPECT_TRUE(spell.count(t0 + seconds(41))) << "the next spell's first is logged at once";
  EXPECT_FALSE(spell.count(t0 + seconds(42)));
  // The owner's flag hands over the count before the interval ends; 2.1 seconds is reported as 2.
  d = spell.due(t0 + seconds(43) + std::chrono::milliseconds(100), true);
  EXPECT_EQ(d.count, 1u) << "the owner's end hands over what is counted";
  EXPECT_EQ(d.seconds, 2);
  EXPECT_TRUE(spell.count(t0 + seconds(44))) << "and ends the spell";
}

}  // namespace
