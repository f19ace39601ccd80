// The file backend on files of the test's own: what it writes, what it keeps and what comes back.

#include "dns/resolv_conf_dns_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dns/resolv_conf.h"

using namespace quillon;
using namespace quillon::dns;
namespace fs = std::filesystem;

namespace {

// Must match the output of tunnelResolvConf byte for byte. The crash test also writes it as the
// noted text that restore compares the file with.
const std::string kOurs =
    "# Written by Quillon while its VPN tunnel runs; put back when the tunnel ends.\nnameserver 172.31.255.2\n";

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's files.
    root = fs::temp_directory_path() / ("quillon-resolv-conf-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "etc");
    file = (root / "etc" / "resolv.conf").string();
    // Not created here, so apply has to make the whole chain of folders itself.
    state = (root / "data" / "dns" / "net-1").string();
  }
  void TearDown() override { fs::remove_all(root); }

  // Opening an existing file truncates it in place and keeps its inode. The mode is set afterwards
  // because the umask may trim the one a new file gets.
  void write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(file) << text;
    ::chmod(file.c_str(), mode);
  }
  std::string read() const {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // lstat looks at a link itself and not at the file it leads to.
  ino_t inode() const {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return st.st_ino;
  }
  mode_t mode() const {
    struct stat st {};
    ::lstat(file.c_str(), &st);
    return st.st_mode & 07777;
  }
  bool stateEmpty() const { return !fs::exists(state) || fs::is_empty(state); }

  fs::path root;
  std::string file, state;
};

}  // namespace

TEST(ResolvConfText, NameServersAndResolvedHandOff) {
  EXPECT_EQ(tunnelResolvConf({"172.31.255.2"}), kOurs);
  // Of four servers the fourth is dropped.
  EXPECT_EQ(tunnelResolvConf({"a", "b", "c", "d"}).find("nameserver d"), std::string::npos)
      << "the C library reads three name servers";
  EXPECT_TRUE(handsToResolved("../run/systemd/resolve/stub-resolv.conf", ""));
  EXPECT_TRUE(handsToResolved("", "# comment\nnameserver 127.0.0.54\n"));
  EXPECT_FALSE(handsToResolved("", "nameserver 127.0.0.53x\n"));
  EXPECT_FALSE(handsToResolved("/etc/resolvconf/run/resolv.conf", "nameserver 10.0.0.1\n"));
}

TEST_F(ResolvConf, ReplacesTheFileInOneStepAndPutsTheOriginalBack) {
  // 0640 differs from the 0644 of our own file, so the mode checks can tell which of the two is in
  // place.
  write("nameserver 192.168.1.1\nsearch home\n", 0640);
  const ino_t before = inode();
  ResolvConfDns dns(file, state);
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  EXPECT_EQ(read(), kOurs);
  EXPECT_NE(inode(), before) << "a new file renamed over the old one, not a rewrite";
  // Ours is readable by everyone whatever the original's mode was, since any program that looks up
  // names has to read it.
  EXPECT_EQ(mode(), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the kept state is root's alone";

  ASSERT_TRUE(dns.restore());
  EXPECT_EQ(read(), "nameserver 192.168.1.1\nsearch home\n");
  EXPECT_EQ(mode(), 0640u);
  EXPECT_TRUE(stateEmpty());
  EXPECT_TRUE(dns.restore()) << "nothing left to restore";
  EXPECT_EQ(read(), "nameserver 192.168.1.1\nsearch home\n");
  for (const auto& entry : fs::directory_iterator(root / "etc"))
    EXPECT_EQ(entry.path().filename(), "resolv.conf") << "no temporary file stays behind";
}

TEST_F(ResolvConf, ALinkComesBackAsTheSameLinkAndAMissingFileAsNone) {
  // The target need not exist: the link itself is kept, not the text behind it.
  fs::create_symlink("/run/resolvconf/resolv.conf", file);
  {
    ResolvConfDns dns(file, state);
    ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read(), kOurs);
    ASSERT_TRUE(dns.restore());
    ASSERT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(fs::read_symlink(file), "/run/resolvconf/resolv.conf");
  }
  fs::remove(file);
  ResolvConfDns dns(file, state);
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  EXPECT_EQ(read(), kOurs);
  ASSERT_TRUE(dns.restore());
  // symlink_status does not follow links, so a dangling link left behind would be noticed as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(stateEmpty());
}

TEST_F(ResolvConf, ASecondApplyKeepsTheFirstOriginal) {
  write("nameserver 192.168.1.1\n");
  ResolvConfDns dns(file, state);
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  // The file in place is now our own. Keeping it as the original would make restore bring back the
  // tunnel's server 172.31.255.2.
  ASSERT_TRUE(dns.apply({6, {"172.31.255.3", "fdfe:dcba:9876::2"}}));
  EXPECT_EQ(read(), tunnelResolvConf({"172.31.255.3", "fdfe:dcba:9876::2"}));
  ASSERT_TRUE(dns.restore());
  EXPECT_EQ(read(), "nameserver 192.168.1.1\n");
}

TEST_F(ResolvConf, AFileAnotherProgramWroteMeanwhileStays) {
  write("nameserver 192.168.1.1\n");
  ResolvConfDns dns(file, state);
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  write("nameserver 10.1.1.1\n");  // a DHCP client's renewal on another network
  // The original goes back only over our own text. This file differs from it, so it is left alone,
  // and that still counts as success.
  ASSERT_TRUE(dns.restore());
  EXPECT_EQ(read(), "nameserver 10.1.1.1\n");
  EXPECT_TRUE(stateEmpty()) << "the kept original is stale now and goes";
}

// A crash at each point of apply: the next engine's restore leaves the system's file.
TEST_F(ResolvConf, RecoveryAfterACrashAtAnyPoint) {
  write("nameserver 192.168.1.1\n");
  {
    ResolvConfDns crashed(file, state);
    // Dropping the object without restore stands in for the crash, so its destructor must not
    // restore anything.
    ASSERT_TRUE(crashed.apply({5, {"172.31.255.2"}}));
  }
  EXPECT_EQ(read(), kOurs);
  // A fresh object knows only the two paths, so all that recovery needs has to be on disk.
  ASSERT_TRUE(ResolvConfDns(file, state).restore());
  EXPECT_EQ(read(), "nameserver 192.168.1.1\n");
  EXPECT_TRUE(stateEmpty());

  // Crashed after keeping the original, before noting ours: the file was never replaced.
  fs::create_directories(state);
  fs::copy_file(file, state + "/original");
  ASSERT_TRUE(ResolvConfDns(file, state).restore());
  EXPECT_EQ(read(), "nameserver 192.168.1.1\n");
  EXPECT_TRUE(stateEmpty());

  // Crashed after noting ours, before the rename: the file is still the system's.
  fs::copy_file(file, state + "/original");
  // With both notes present, the file's own text decides: it is not ours, so the notes are just
  // cleared.
  std::ofstream(state + "/ours") << kOurs;
  ASSERT_TRUE(ResolvConfDns(file, state).restore());
  EXPECT_EQ(read(), "nameserver 192.168.1.1\n");
  EXPECT_TRUE(stateEmpty());
}

TEST_F(ResolvConf, AMissingOriginalLeavesOursRatherThanNoFile) {
  write("nameserver 192.168.1.1\n");
  ResolvConfDns dns(file, state);
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  fs::remove(state + "/original");
  // There is nothing to put back, so restore fails and leaves a file that still names a server.
  EXPECT_FALSE(dns.restore());
  EXPECT_EQ(read(), kOurs);
  EXPECT_TRUE(stateEmpty());
  EXPECT_TRUE(dns.restore()) << "reported once, then nothing is left to restore";
}

TEST_F(ResolvConf, NoServersIsRefusedAndChangesNothing) {
  write("nameserver 192.168.1.1\n");
  ResolvConfDns dns(file, state);
  EXPECT_FALSE(dns.apply({5, {}}));
  EXPECT_EQ(read(), "nameserver 192.168.1.1\n");
  // Servers are checked before the original is kept, so a refusal leaves no state for a later
  // restore to act on.
  EXPECT_TRUE(stateEmpty());
}

// Programs read the file at any moment: each read finds the whole old or the whole new text.
TEST_F(ResolvConf, ReadersNeverSeeAPartialFile) {
  // The filler makes the original much longer than our text, so a cut or mixed read matches
  // neither.
  const std::string original = "nameserver 192.168.1.1\n" + std::string(4000, '#') + "\n";
  write(original);
  std::atomic<bool> done = false;
  std::atomic<int> reads = 0, torn = 0, missing = 0;
  std::thread reader([&] {
    while (!done) {
      std::ifstream in(file);
      if (!in.is_open()) {
        ++missing;  // a rename leaves no moment without the file
        continue;
      }
      std::string text{std::istreambuf_iterator<char>(in), {}};
      ++reads;
      if (text != original && text != kOurs) ++torn;
    }
  });
  ResolvConfDns dns(file, state);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
    ASSERT_TRUE(dns.restore());
  }
  // The reader loops until this is set, so it must come before the join.
  done = true;
  reader.join();
  // Without a single read the two zero counts below would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

// What the physical network's DNS servers are read from while our file stands in.
TEST_F(ResolvConf, TheSystemsOwnTextStaysReadableWhileReplaced) {
  write("nameserver 192.168.1.1\n");
  ResolvConfDns dns(file, state);
  EXPECT_EQ(dns.systemText(), "nameserver 192.168.1.1\n");
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  // The text now comes from the kept original, since the file itself holds ours.
  EXPECT_EQ(dns.systemText(), "nameserver 192.168.1.1\n");
  write("nameserver 10.1.1.1\n");  // another program's newer file counts as the system's
  EXPECT_EQ(dns.systemText(), "nameserver 10.1.1.1\n");
  ASSERT_TRUE(dns.restore());

  const std::string target = (root / "etc" / "upstream.conf").string();
  std::ofstream(target) << "nameserver 10.2.2.2\n";
  fs::remove(file);
  // The relative target counts from the folder of resolv.conf. Once the link is kept in the state
  // folder, it must still be resolved from there.
  fs::create_symlink("upstream.conf", file);
  EXPECT_EQ(dns.systemText(), "nameserver 10.2.2.2\n");
  ASSERT_TRUE(dns.apply({5, {"172.31.255.2"}}));
  EXPECT_EQ(dns.systemText(), "nameserver 10.2.2.2\n") << "a kept link is read through";
  ASSERT_TRUE(dns.restore());
}
