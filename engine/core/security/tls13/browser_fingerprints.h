#pragma once
// The browsers beyond chrome that a "fingerprint" value may name, as specs for the table in
// fingerprints.cpp, and the other names the reference client accepts for them.

#include <string>
#include <vector>

#include "core/security/tls13/fingerprint.h"

namespace quillon::core::tls13 {

// firefox, firefox_120, safari, ios, android, edge, 360, qq, chrome_120, chrome_131 and the
// randomized ones, each built once per process. The older Chromium ones are `chrome` as it
// stood then.
std::vector<FingerprintSpec> browserFingerprints(const FingerprintSpec& chrome);

// A fresh draw of the "randomized" hello (with ALPN or without), under `name`.
FingerprintSpec randomizedFingerprint(std::string name, bool alpn);

// The table entry a lower-case fingerprint value stands for: "hellochrome_auto" is "chrome",
// "random" is one browser drawn once per process; any other value stands for itself.
std::string fingerprintAlias(const std::string& lowerName);

// Every value fingerprintAlias maps to another name.
std::vector<std::string> fingerprintAliases();

}  // namespace quillon::core::tls13
