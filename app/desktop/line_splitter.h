#pragma once
// Splits a byte stream into lines at LF, CR LF or CR, also when a line end is cut
// between two reads.

#include <QByteArray>
#include <QByteArrayView>
#include <vector>

namespace quillon {

class LineSplitter {
 public:
  std::vector<QByteArray> push(QByteArrayView bytes);
  // What is left without a line end when the stream closes.
  QByteArray rest() { return std::exchange(_partial, {}); }

 private:
  QByteArray _partial;
  bool _afterCr = false;  // a CR ended the last line; an LF right after belongs to it
};

}  // namespace quillon
