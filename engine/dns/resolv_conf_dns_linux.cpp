#include "dns/resolv_conf_dns_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "dns/resolv_conf.h"

namespace quillon::dns {
namespace {

// Resolver configurations are small; anything bigger is not one.
constexpr std::size_t kSizeLimit = 1 << 20;

Error systemError(const std::string& step) { return Error(step + ": " + std::strerror(errno)); }

// A path as it stands: nothing there, a file with its text and owner, or a link.
struct Entry {
  enum Kind { absent, file, link } kind = absent;
  std::string content;  // of a file
  std::string target;   // of a link
  mode_t mode = 0644;
  uid_t owner = 0;
  gid_t group = 0;
};

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Where a link at `path` pointing at `target` leads.
std::string linkedPath(const std::string& path, const std::string& target) {
  return !target.empty() && target[0] == '/' ? target : folderOf(path) + "/" + target;
}

// The text a reader of `path` gets: through a link, its target's.
std::string textThrough(const std::string& path, const Entry& entry);

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

Status writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write resolver configuration");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return okStatus();
}

Result<Entry> readEntry(const std::string& path) {
  Entry entry;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return entry;
    return systemError("inspect " + path);
  }
  entry.mode = st.st_mode & 07777;
  entry.owner = st.st_uid;
  entry.group = st.st_gid;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n < 0 || static_cast<std::size_t>(n) == sizeof target) return systemError("read link " + path);
    entry.kind = Entry::link;
    entry.target.assign(target, static_cast<std::size_t>(n));
    return entry;
  }
  if (!S_ISREG(st.st_mode)) return Error(path + " is neither a file nor a link");
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path);
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return systemError("read " + path);
      break;
    }
    entry.content.append(buffer, static_cast<std::size_t>(n));
    if (entry.content.size() > kSizeLimit) {
      ::close(fd);
      return Error(path + " is too large");
    }
  }
  entry.kind = Entry::file;
  return entry;
}

void syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// A bind-mounted file (containers, `ip netns exec`) cannot be renamed over: its text is
// rewritten where it stands instead, the one way left to change it.
Status writeInPlace(const std::string& path, const Entry& entry) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return systemError("open " + path);
  Status written = writeAll(fd, entry.content);
  if (written && ::fsync(fd) != 0) written = systemError("sync " + path);
  ::close(fd);
  return written;
}

// Puts `entry` at `path` in one step: built under a temporary name beside it, then renamed over
// it, so a reader sees the old or the new, never a part.
Status placeEntry(const std::string& path, const Entry& entry) {
  if (entry.kind == Entry::absent) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove " + path);
    syncFolder(folderOf(path));
    return okStatus();
  }
  const std::string folder = folderOf(path);
  std::string temporary = folder + "/.quillon-dns-XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return systemError("create a file in " + folder);
  Status built = okStatus();
  if (entry.kind == Entry::file) {
    built = writeAll(fd, entry.content);
    if (built && ::fchown(fd, entry.owner, entry.group) != 0) built = systemError("own " + temporary);
    if (built && ::fchmod(fd, entry.mode) != 0) built = systemError("set the mode of " + temporary);
    if (built && ::fsync(fd) != 0) built = systemError("sync " + temporary);
    ::close(fd);
  } else {
    // The name is ours now; a link takes its place.
    ::close(fd);
    if (::unlink(temporary.c_str()) != 0 || ::symlink(entry.target.c_str(), temporary.c_str()) != 0)
      built = systemError("link " + temporary);
  }
  if (built && ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int failure = errno;
    (void)::unlink(temporary.c_str());
    if (failure == EBUSY && entry.kind == Entry::file) return writeInPlace(path, entry);
    errno = failure;
    return systemError("replace " + path);
  }
  if (!built) {
    (void)::unlink(temporary.c_str());
    return built;
  }
  syncFolder(folder);
  return okStatus();
}

Status makeFolders(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return systemError("create " + part);
  }
  return okStatus();
}

Entry fileWith(std::string content) {
  Entry entry;
  entry.kind = Entry::file;
  entry.content = std::move(content);
  entry.mode = 0600;
  entry.owner = ::geteuid();
  entry.group = ::getegid();
  return entry;
}

std::string textThrough(const std::string& path, const Entry& entry) {
  if (entry.kind == Entry::file) return entry.content;
  if (entry.kind != Entry::link) return "";
  auto target = readEntry(linkedPath(path, entry.target));
  return target && target->kind == Entry::file ? target->content : "";
}

}  // namespace

bool fileHandsToResolved(const std::string& file) {
  auto entry = readEntry(file);
  if (!entry) return false;
  // What the C library reads is the link's target.
  return handsToResolved(entry->kind == Entry::link ? entry->target : "", textThrough(file, *entry));
}

// What the state folder holds: "original" (the file or link as it was) or "absent" (there was
// none), and "ours" (the text we put in its place). "ours" is written before the file is
// replaced and removed first when it is back, so a crash at any point leaves a state that
// restore() reads right.
ResolvConfDns::ResolvConfDns(std::string file, std::string stateDir)
    : file_(std::move(file)), stateDir_(std::move(stateDir)) {}

Status ResolvConfDns::apply(const TunnelDns& dns) {
  if (dns.servers.empty()) return Error("no DNS server to announce");
  const std::string ours = stateDir_ + "/ours", original = stateDir_ + "/original", absent = stateDir_ + "/absent";
  if (Status made = makeFolders(stateDir_); !made) return made;
  if (!exists(ours)) {
    // The first apply keeps the system's own file; a later one must not take ours for it.
    auto current = readEntry(file_);
    if (!current) return current.error();
    Status kept = current->kind == Entry::absent ? placeEntry(absent, fileWith("")) : placeEntry(original, *current);
    if (!kept) return Error::wrap("keep the resolver configuration", kept.error());
  }
  Entry replacement = fileWith(tunnelResolvConf(dns.servers));
  replacement.mode = 0644;
  if (Status noted = placeEntry(ours, fileWith(replacement.content)); !noted)
    return Error::wrap("keep the resolver configuration", noted.error());
  if (Status placed = placeEntry(file_, replacement); !placed)
    return Error::wrap("announce tunnel DNS", placed.error());
  return okStatus();
}

std::string ResolvConfDns::systemText() const {
  auto current = readEntry(file_);
  auto written = readEntry(stateDir_ + "/ours");
  const bool ours = current && written && current->kind == Entry::file && written->kind == Entry::file &&
                    current->content == written->content;
  if (!ours) return current ? textThrough(file_, *current) : "";
  if (exists(stateDir_ + "/absent")) return "";
  auto kept = readEntry(stateDir_ + "/original");
  // A kept link is read as it pointed from the file's own place.
  return kept ? textThrough(file_, *kept) : "";
}

Status ResolvConfDns::restore() {
  const std::string ours = stateDir_ + "/ours", original = stateDir_ + "/original", absent = stateDir_ + "/absent";
  if (!exists(ours) && !exists(original) && !exists(absent)) return okStatus();
  if (exists(ours)) {
    auto written = readEntry(ours);
    auto current = readEntry(file_);
    if (!written) return written.error();
    if (!current) return current.error();
    const bool stillOurs = current->kind == Entry::file && current->content == written->content;
    // Without a record of what stood there before, ours stays: removing the file would be a
    // guess, and a wrong one leaves the machine without any resolver configuration.
    const bool known = exists(absent) || exists(original);
    if (stillOurs && known) {
      Entry back;  // absent unless a file or link was kept
      if (!exists(absent)) {
        auto kept = readEntry(original);
        if (!kept) return kept.error();
        back = std::move(*kept);
      }
      if (Status placed = placeEntry(file_, back); !placed)
        return Error::wrap("restore the resolver configuration", placed.error());
    }
    if (stillOurs && !known) {
      (void)::unlink(ours.c_str());
      return Error("restore the resolver configuration: the kept original is missing");
    }
    if (::unlink(ours.c_str()) != 0 && errno != ENOENT) return systemError("remove " + ours);
  }
  // Without "ours" the file was never replaced (or is back already): what was kept goes.
  for (const std::string& path : {original, absent})
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return systemError("remove " + path);
  return okStatus();
}

}  // namespace quillon::dns
