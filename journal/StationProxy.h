#pragma once

#include <QString>

namespace vek::journal {

// Requests to the history go through the system's proxy settings (http_proxy and no_proxy on
// Linux, the system's settings on Windows), never for this computer's own addresses: those are
// not even looked up, since on Windows a lookup runs the system's proxy discovery in threads of
// its own, which a program then waits for at its exit. Installed once for the whole program.
void useStationProxies();
// The proxy a request to url goes through ("HOST:PORT"), empty when none.
QString proxyFor(const QString& url);

}  // namespace vek::journal
