// The one translation unit that compiles Beast; everything else sees only declarations.
#include <boost/beast/src.hpp>
