# Where the installed programs live. The desktop program starts the engine found beside itself
# and the engine stages the WireGuard driver found beside itself, so the three (and the app
# library the program links) share one private directory; the command on PATH is a link to the
# program there. Paths stay relative to the prefix: a package installs under its own prefix.
include(GNUInstallDirs)
set(QUILLON_INSTALL_PRIVATEDIR lib/quillon)
