/*
 * Prepares the directories the tunnel service runs from and puts the engine program and its driver
 * into them. A directory is opened without following a final link, its real path is compared with
 * the expected one, and only then are owner and mode set through that same descriptor. Files are
 * read whole into memory, written under a temporary name in the target directory, flushed and
 * renamed into place. stageWGRuntime does not create "Runtime" itself, so wgRoot has to have
 * succeeded for the same root first.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include "quillon/build_settings.h"
#include "quillon/wireguard_driver.h"
#include "wireguard/staging.h"
#include "wireguard/unique_fd.h"

namespace quillon::wireguard {
namespace {

// A sanitizer build's engine carries several times the code and debug information of a
// released one and outgrows the limit; such builds are never shipped.
#ifdef QUILLON_WG_RUNTIME_LIMIT
constexpr std::uint64_t kRuntimeLimit = QUILLON_WG_RUNTIME_LIMIT;
#else
constexpr std::uint64_t kRuntimeLimit = kMaxRuntimeFileBytes;
#endif


// Reads errno when called, so it has to come straight after the failing call, before a cleanup
// that could overwrite the value.
Error systemError(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

std::string normalised(const std::string& path) {
  // Works on the text alone and never looks at the disk: "/a//b/./c/" becomes "/a/b/c".
  // lexically_normal keeps a trailing slash, which the loop below removes, while "/" itself stays.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> finalPath(int fd) {
  // The kernel shows here where the open descriptor really is, with every link on the way
  // resolved.
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink neither terminates nor reports a cut result, so a completely filled buffer counts as
  // truncated.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) return systemError("final path of WireGuard directory");
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::string directoryOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // "x" gives ".", "/x" gives "/" and "/a/x" gives "/a".
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string fileName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::string out;
  // sizeof counts the terminating zero, hence the minus one: 36 characters to draw from.
  // Uniqueness does not rest on the draw, since O_EXCL in replaceAtomically settles a collision.
  for (int i = 0; i < 12; ++i) out += kChars[device() % (sizeof kChars - 1)];
  return out;
}

// A temporary file beside `destination`, filled by `write`, flushed and renamed over it; the
// temporary file is gone on every way out.
template <class Write>
Status replaceAtomically(const std::string& destination, std::string_view prefix, mode_t mode, Write write) {
  std::string directory = directoryOf(destination);
  // Creation, rename and removal all go through this descriptor, so they act on one and the same
  // directory even if its path comes to mean another one meanwhile.
  Fd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return systemError("open WireGuard runtime directory");
  std::string temporary;
  Fd out;
  for (int attempt = 0; attempt < 8 && !out; ++attempt) {
    temporary = std::string(prefix) + randomSuffix();
    // O_EXCL guarantees a new file instead of one that was already there. Only a taken name
    // (EEXIST) leads to another attempt, up to eight; other errors end the call at once.
    out = Fd(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return systemError("create WireGuard temporary file");
  }
  if (!out) return systemError("create WireGuard temporary file");
  auto discard = [&] { ::unlinkat(dir.get(), temporary.c_str(), 0); };
  Status written = write(out.get());
  // Owner and mode are settled while the file still has its temporary name, so the final name
  // never shows a file with provisional rights.
  if (written && (::fchown(out.get(), 0, 0) != 0 || ::fchmod(out.get(), mode) != 0))
    written = systemError("secure WireGuard temporary file");
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (written && ::fsync(out.get()) != 0) written = systemError("flush WireGuard temporary file");
  if (!written) {
    discard();
    return written;
  }
  std::string name = fileName(destination);
  // A rename within one directory is atomic: whoever opens the name gets the old file or the new
  // one, never a mixture. A process already running the old program keeps its old inode.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    // The error is taken before discard, whose unlinkat may change errno.
    Error failed = systemError("replace WireGuard runtime file");
    discard();
    return failed;
  }
  (void)::fsync(dir.get());
  return okStatus();
}

Status writeAll(int fd, const unsigned char* data, std::size_t size) {
  // write may accept fewer bytes than offered, so the loop carries on from where it stopped; an
  // interrupted call is repeated.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return systemError("write WireGuard runtime file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return okStatus();
}

// The whole of a regular file of 1 byte to 256 MiB, read through one descriptor.
Result<std::vector<unsigned char>> readRuntimeSource(const std::string& path, std::string_view missing) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error(std::string(missing));
  struct stat st {};
  // The checks use the open descriptor, so type and size belong to the very file that is read
  // below.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kRuntimeLimit)
    return Error("invalid WireGuard runtime source");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(in.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file before the size seen by fstat means the file shrank, and a partial copy is not
    // returned. Bytes appended after fstat are not read.
    if (n <= 0) return Error(std::string(missing));
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string sha256Hex(const std::vector<unsigned char>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: byte 0xaf becomes "af", so the 32 bytes of SHA-256 give 64 lowercase
    // digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string wgPath(std::string_view a, std::string_view b) {
  std::string out(a);
  // "/a" and "/a/" joined with "b" both give "/a/b"; an empty first part gives "/b".
  if (out.empty() || out.back() != '/') out += '/';
  out += b;
  return out;
}

StagingSource defaultStagingSource() {
  std::error_code ec;
  // With an error code given, a failed read does not throw but yields an empty path, which
  // stageWGRuntime turns down.
  std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return StagingSource{program, std::string(settings::kWireGuardDriverDigest)};
}

Status secureWGDirectory(const std::string& path) {
  // An existing directory is accepted here, whatever its mode; the checks and the fchmod below
  // bring it into line.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create WireGuard directory");
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // A link in the last place, or something that is not a directory.
    if (errno == ELOOP || errno == ENOTDIR) return Error("unsafe WireGuard directory");
    return systemError("open WireGuard directory");
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("unsafe WireGuard directory");
  // A link further up the path leads the descriptor elsewhere; Linux paths are case-sensitive,
  // so the comparison is exact.
  auto final = finalPath(dir.get());
  if (!final) return final.error();
  // O_NOFOLLOW covers just the last component. If "/opt" were a link to "/srv", "/opt/q" would
  // open as "/srv/q" and fail here. A relative path fails too, as the kernel's answer is absolute.
  if (*final != normalised(path)) return Error("WireGuard directory changed location");
  if (::fchown(dir.get(), 0, 0) != 0 || ::fchmod(dir.get(), 0700) != 0) return systemError("secure WireGuard directory");
  return okStatus();
}

Result<std::string> wgRoot(const std::string& base) {
  std::string root = wgPath(base, "WireGuardData");
  // The data root itself is the product's folder: created when missing, otherwise left alone.
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return systemError("create data root");
  // Parent before child: mkdir makes one level at a time, and "Runtime" is then created inside a
  // root already closed to other users.
  if (auto s = secureWGDirectory(root); !s) return s.error();
  if (auto s = secureWGDirectory(wgPath(root, kRuntimeDirectory)); !s) return s.error();
  return root;
}

Result<std::string> wgRoot() { return wgRoot(settings::kDataRoot); }

Status copyWGFile(const std::string& source, const std::string& destination) {
  // The source is read completely before the destination is touched, so a failed read leaves the
  // earlier copy as it was.
  auto bytes = readRuntimeSource(source, "WireGuard runtime source unavailable");
  if (!bytes) return bytes.error();
  return replaceAtomically(destination, ".quillon-wg-", 0700,
                           [&](int fd) { return writeAll(fd, bytes->data(), bytes->size()); });
}

Result<std::string> stageWGRuntime(const std::string& root, const StagingSource& source) {
  if (source.programPath.empty()) return Error("path of the running engine unavailable");
  auto driver = readRuntimeSource(wgPath(directoryOf(source.programPath), kDriverFile),
                                  "WireGuard driver missing; reinstall Quillon");
  if (!driver) {
    // The match is on the message text, so rewording it in readRuntimeSource would break this
    // translation.
    if (driver.error().text() == "invalid WireGuard runtime source")
      return Error("WireGuard driver missing; reinstall Quillon");
    return driver.error();
  }
  // Nothing has been written up to here, so a failed check leaves "Runtime" unchanged. The
  // comparison is exact: an expected digest in capitals does not match.
  if (source.expectedDigest.size() != 64 || sha256Hex(*driver) != source.expectedDigest)
    return Error("WireGuard driver verification failed");
  std::string runtime = wgPath(root, kRuntimeDirectory);
  std::string program = wgPath(runtime, kStagedProgram);
  if (auto s = copyWGFile(source.programPath, program); !s) return s.error();
  // The bytes that were verified, not a second reading of the file.
  Status staged = replaceAtomically(wgPath(runtime, kDriverFile), ".quillon-driver-", 0700,
                                    [&](int fd) { return writeAll(fd, driver->data(), driver->size()); });
  if (!staged) return staged.error();
  return program;
}

}  // namespace quillon::wireguard
