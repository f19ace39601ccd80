/*
 * Turns argv into Qt strings, one entry for each argument after argv[0]; a null or undecodable
 * argument still yields an empty entry, so positions are kept.
 */
#include "shell/arguments.h"

#include <QStringDecoder>
#include <cstring>

namespace quillon::shell {

QStringList commandLineArguments(int argc, const char* const* argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) {
      arguments.append(QString());
      continue;
    }
    // A new decoder each round keeps one argument's error from marking the next.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(argv[i], static_cast<qsizetype>(std::strlen(argv[i]))));
    arguments.append(decoder.hasError() ? QString() : text);
  }
  return arguments;
}

}  // namespace quillon::shell
