// The one translation unit that compiles Asio (and, once used, Beast and Asio's SSL support);
// every other file sees only declarations, which keeps builds short.
#include <boost/asio/impl/src.hpp>
