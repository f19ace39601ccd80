/*
 * Keeps an unfinished line in _partial between calls, so a line is returned by the push() that
 * brings its end.
 */
#include "app/desktop/line_splitter.h"

namespace quillon {

std::vector<QByteArray> LineSplitter::push(QByteArrayView bytes) {
  std::vector<QByteArray> lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // With "a\r" and then "\nb", this LF completes the CR and must not yield an empty line.
    if (c == '\n' && _afterCr && i == start && _partial.isEmpty()) {
      _afterCr = false;
      start = i + 1;
      continue;
    }
    _afterCr = false;
    if (c != '\n' && c != '\r') continue;
    _partial.append(bytes.sliced(start, i - start));
    lines.push_back(std::exchange(_partial, {}));
    _afterCr = c == '\r';
    start = i + 1;
  }
  _partial.append(bytes.sliced(start));
  return lines;
}

}  // namespace quillon
