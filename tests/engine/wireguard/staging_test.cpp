// The WireGuard data tree and runtime staging on a real file system, in a directory of the
// test's own (root: ownership is set on every use).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "support/require.h"
#include "wireguard/staging.h"

namespace quillon::wireguard {
namespace {

namespace fs = std::filesystem;

// Runs the creation of the WireGuard data directories and the staging of the runtime on a real
// file system. The fixture writes a small program and driver as the shipped files, and source()
// pairs the program's path with the driver's SHA-256 in lowercase hex, as computed here. Tests
// first obtain the secured root from wgRoot and then stage into it, since stageWGRuntime takes
// that root. Changing driver_ together with its file keeps the digest right, while changing the
// file alone makes verification fail.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // High half first, so the byte 0x7f becomes "7f"; the 32 bytes of SHA-256 give 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  // Opening truncates an existing file, and the temporary stream closes at the end of the
  // statement, so the bytes are written before the next step reads them.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take the bytes as they are, whitespace included. A file that cannot be
  // opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLON_REQUIRE(quillon::testing::isRoot(), "root");
    char pattern[] = "/tmp/quillon-wg-staging-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Left uncreated, so that wgRoot has to make the whole path itself.
    base_ = dir_ / "data";
    shipped_ = dir_ / "bin";
    fs::create_directories(shipped_);
    writeFile(shipped_ / "quillon-vpn", program_);
    writeFile(shipped_ / "wireguard-go", driver_);
  }
  void TearDown() override {
    // Removes symbolic links themselves and does not follow them, so the linked directories of the
    // tests are no obstacle.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The digest comes from driver_ at the time of the call, not from the file. The driver's path is
  // not passed on: staging finds it beside the program.
  StagingSource source() const { return {(shipped_ / "quillon-vpn").string(), sha256Hex(driver_)}; }
  std::string root() const { return (base_ / "WireGuardData").string(); }

  fs::path dir_, base_, shipped_;
  std::string program_ = "#!/bin/sh\necho engine\n";
  // The literal is split because "\x7fE" would be read as one longer hex escape. The length 17 is
  // that byte plus the 16 characters after it.
  std::string driver_ = std::string("\x7f" "ELF driver bytes", 17);
};

void expectSecured(const fs::path& path) {
  struct stat st {};
  // lstat looks at the path itself, so a link to a proper directory fails the S_ISDIR check.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
  EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
  EXPECT_EQ(st.st_uid, 0u) << path;
  EXPECT_EQ(st.st_gid, 0u) << path;
}

TEST_F(Staging, RootIsCreatedAndSecured) {
  auto root = wgRoot(base_.string());
  ASSERT_TRUE(root) << root.error().text();
  // The local result hides the fixture's root(), hence this->.
  EXPECT_EQ(*root, this->root());
  expectSecured(*root);
  expectSecured(fs::path(*root) / "Runtime");
}

TEST_F(Staging, RootWithOtherPermissionsIsResecured) {
  fs::create_directories(base_ / "WireGuardData" / "Runtime");
  for (const fs::path& p : {base_ / "WireGuardData", base_ / "WireGuardData" / "Runtime"}) {
    // chmod sets the mode exactly, whereas create_directories is subject to the umask. With owner
    // and group changed too, each property that expectSecured checks starts out wrong.
    ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  auto root = wgRoot(base_.string());
  ASSERT_TRUE(root) << root.error().text();
  expectSecured(*root);
  expectSecured(fs::path(*root) / "Runtime");
}

TEST_F(Staging, LinkedDirectoriesAreRefusedAndNothingIsStagedThere) {
  fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(base_);
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* failure;
  };
  const Case cases[] = {
      {"root is a link", [&] { fs::create_directory_symlink(elsewhere, base_ / "WireGuardData"); },
       "unsafe WireGuard directory"},
      {"Runtime is a link",
       [&] {
         fs::create_directories(base_ / "WireGuardData");
         fs::create_directory_symlink(elsewhere, base_ / "WireGuardData" / "Runtime");
       },
       "unsafe WireGuard directory"},
      {"root is a file", [&] { writeFile(base_ / "WireGuardData", "x"); }, "unsafe WireGuard directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case planted, since creating a link over an existing entry fails.
    // For a link, just the link goes and its target stays.
    fs::remove_all(base_ / "WireGuardData");
    c.plant();
    auto root = wgRoot(base_.string());
    ASSERT_FALSE(root);
    EXPECT_EQ(root.error().text(), c.failure);
    // The target must stay empty: creating Runtime through the link before noticing it would show
    // here.
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

TEST_F(Staging, DirectoryBehindALinkedParentChangedLocation) {
  fs::path real = dir_ / "real";
  fs::create_directories(real / "WireGuardData");
  fs::create_directory_symlink(real, dir_ / "linked");
  // WireGuardData is a real directory here and only its parent is a link, so a check of the last
  // path component alone would accept it. Hence the error differs from that for a linked
  // directory.
  Status s = secureWGDirectory((dir_ / "linked" / "WireGuardData").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "WireGuard directory changed location");
}

TEST_F(Staging, StagingTwiceReplacesBothFilesAndLeavesNoTemporaryFile) {
  auto root = wgRoot(base_.string());
  ASSERT_TRUE(root);
  auto staged = stageWGRuntime(*root, source());
  ASSERT_TRUE(staged) << staged.error().text();
  EXPECT_EQ(*staged, *root + "/Runtime/quillon-vpn");

  program_ = "#!/bin/sh\necho newer engine\n";
  // The member changes along with the file, so the second source() carries the new digest.
  driver_ += "newer";
  writeFile(shipped_ / "quillon-vpn", program_);
  writeFile(shipped_ / "wireguard-go", driver_);
  staged = stageWGRuntime(*root, source());
  ASSERT_TRUE(staged) << staged.error().text();

  fs::path runtime = fs::path(*root) / "Runtime";
  EXPECT_EQ(readFile(runtime / "quillon-vpn"), program_);
  EXPECT_EQ(readFile(runtime / "wireguard-go"), driver_);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(runtime)) names.push_back(entry.path().filename().string());
  // The order of directory iteration is unspecified, so the names are sorted. Comparing the full
  // list reveals any leftover temporary file.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"quillon-vpn", "wireguard-go"}));
  struct stat st {};
  ASSERT_EQ(::stat((runtime / "wireguard-go").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(Staging, DriverMustMatchItsDigest) {
  auto root = wgRoot(base_.string());
  ASSERT_TRUE(root);
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* failure;
  };
  const Case cases[] = {
      {"one byte changed",
       [&] {
         std::string changed = driver_;
         // Flips the lowest bit of the byte at index 5, turning 'd' into 'e'. The length stays the
         // same, so the digest is what must catch it.
         changed[5] ^= 1;
         writeFile(shipped_ / "wireguard-go", changed);
       },
       "WireGuard driver verification failed"},
      {"missing", [&] { fs::remove(shipped_ / "wireguard-go"); }, "WireGuard driver missing; reinstall Quillon"},
      {"empty", [&] { writeFile(shipped_ / "wireguard-go", ""); }, "WireGuard driver missing; reinstall Quillon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the good driver first, because the previous case altered or removed it.
    writeFile(shipped_ / "wireguard-go", driver_);
    c.change();
    auto staged = stageWGRuntime(*root, source());
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().text(), c.failure);
    // No case here stages successfully, so a driver in Runtime could only be one that failed its
    // check.
    EXPECT_FALSE(fs::exists(fs::path(*root) / "Runtime" / "wireguard-go"));
  }
}

TEST_F(Staging, RuntimeSourceMustBeANonEmptyRegularFile) {
  auto root = wgRoot(base_.string());
  ASSERT_TRUE(root);
  std::string destination = *root + "/Runtime/quillon-vpn";
  writeFile(dir_ / "empty", "");
  struct Case {
    std::string source;
    const char* failure;
  };
  const Case cases[] = {
      {(dir_ / "empty").string(), "invalid WireGuard runtime source"},
      {dir_.string(), "invalid WireGuard runtime source"},
      {(dir_ / "absent").string(), "WireGuard runtime source unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    // Calls the copy step directly. An empty file and a directory exist but are invalid, while an
    // absent path gets the separate "unavailable" error.
    Status s = copyWGFile(c.source, destination);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.failure);
    // A refused copy must not leave even an empty file at the destination.
    EXPECT_FALSE(fs::exists(destination));
  }
}

}  // namespace
}  // namespace quillon::wireguard
