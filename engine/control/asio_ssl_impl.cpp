// The one translation unit that compiles Asio's TLS support, in builds without the proxy core.
#include <boost/asio/ssl/impl/src.hpp>
