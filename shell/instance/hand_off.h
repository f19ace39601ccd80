#pragma once
// Single instance: the first start of a user listens on a local socket of that user; a later
// start hands its arguments to it and ends. The socket lives in the user's runtime directory
// (only the user can enter it) and carries the user id in its name; both ends also check the
// other's user id, so that no other user's instance ever receives this user's links.

#include <QString>
#include <QStringList>

namespace quillon::shell {

enum class HandOffOutcome {
  Taken,       // a running instance of this user took the arguments: end with 0
  NoInstance,  // nobody listens (also a stale socket of a crashed instance): become the instance
  Foreign,     // the socket belongs to another user: become an instance, without hand-off
  Unanswered,  // an instance of this user took the connection but did not confirm in time
};

// The socket's path for the current user.
QString instanceSocketPath();

// Sends the arguments to the instance listening at path. Plain system calls: it runs before
// the toolkit exists, so that a repeated start does nothing else.
HandOffOutcome handOff(const QString& path, const QStringList& arguments);

}  // namespace quillon::shell
