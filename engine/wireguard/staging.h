#pragma once
// The root-only directory tree the WireGuard tunnel service runs from, re-secured on every use
// so that a directory or link planted beforehand cannot redirect the service, and the staging
// of the engine program and of the verified driver (wireguard-go) into it.
//
//   <data root>/WireGuardData                 the WireGuard root: root:root 0700
//   <WireGuard root>/Runtime                  root:root 0700: quillon-vpn, wireguard-go
//   <WireGuard root>/Configurations           root:root 0700: QuillonWG.conf (0600)

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon::wireguard {

inline constexpr std::string_view kRuntimeDirectory = "Runtime";
inline constexpr std::string_view kConfigurationsDirectory = "Configurations";
inline constexpr std::string_view kStagedProgram = "quillon-vpn";
inline constexpr std::string_view kDriverFile = "wireguard-go";
inline constexpr std::string_view kConfigurationFile = "QuillonWG.conf";
inline constexpr std::size_t kMaxRuntimeFileBytes = 268435456;

// What staging reads: the running program and the digest its driver must have. Tests bring
// another program directory or digest; the engine uses the defaults.
struct StagingSource {
  std::string programPath;     // the driver is read from this file's directory
  std::string expectedDigest;  // 64 lowercase hexadecimal digits
};
StagingSource defaultStagingSource();

// `base` is the data root build setting; returns "<base>/WireGuardData" after creating `base`
// when missing and securing the WireGuard root and its "Runtime".
Result<std::string> wgRoot(const std::string& base);
Result<std::string> wgRoot();

// Creates `path` when missing (0700), refuses a link or a non-directory ("unsafe WireGuard
// directory") or one whose final path differs from `path` ("WireGuard directory changed
// location"), then sets root ownership and mode 0700 on the opened directory.
Status secureWGDirectory(const std::string& path);

// Copies a regular file of 1 byte to 256 MiB into `destination` through a temporary file in
// the same directory, flushed to disk and renamed over it.
Status copyWGFile(const std::string& source, const std::string& destination);

// Verifies the driver beside the program against the expected digest and stages both into
// "<root>/Runtime"; returns the staged program's path.
Result<std::string> stageWGRuntime(const std::string& root, const StagingSource& source);

// Joins path parts with "/".
std::string wgPath(std::string_view a, std::string_view b);

}  // namespace quillon::wireguard
