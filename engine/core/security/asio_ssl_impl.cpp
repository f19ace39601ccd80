// The one translation unit that compiles Asio's TLS support.
#include <boost/asio/ssl/impl/src.hpp>
