#pragma once
// What a repeated start sends to the running instance: its arguments as one line of JSON (an
// array of texts). The running instance reads at most kMaxHandOffMessage bytes of a line, so a
// start with more arguments than that sends those that fit: the activation itself is never lost.

#include <QByteArray>
#include <QStringList>
#include <optional>

namespace quillon::shell {

inline constexpr qsizetype kMaxHandOffMessage = 256 * 1024;

// The line, with its line end, at most kMaxHandOffMessage bytes long.
QByteArray encodeHandOff(const QStringList& arguments);
// The arguments of a line (without its end); none unless it is an array of texts.
std::optional<QStringList> decodeHandOff(const QByteArray& line);

}  // namespace quillon::shell
