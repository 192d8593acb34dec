/*
 * Installs an application-wide proxy factory that sends localhost and loopback requests direct and
 * asks the system for every other host. proxyFor goes through that factory to name the first HTTP
 * or SOCKS5 proxy for a URL.
 */
#include "journal/StationProxy.h"

#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QUrl>
#include <mutex>

namespace vek::journal {

namespace {

class StationProxies : public QNetworkProxyFactory {
  public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
        const QString host = query.peerHostName();
        // Tested before systemProxyForQuery is called, so a request to a loopback peer never
        // starts the system's proxy lookup.
        if (host.compare("localhost", Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback())
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        return systemProxyForQuery(query);
    }
};

}  // namespace

void useStationProxies() {
    static std::once_flag installed;
    std::call_once(installed,
                   [] { QNetworkProxyFactory::setApplicationProxyFactory(new StationProxies); });
}

QString proxyFor(const QString& url) {
    useStationProxies();
    // NoProxy and other types are skipped. An HTTP proxy on host p at port 3128 gives "p:3128".
    for (const QNetworkProxy& proxy :
         QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(url))))
        if (proxy.type() == QNetworkProxy::HttpProxy || proxy.type() == QNetworkProxy::Socks5Proxy)
            return QString("%1:%2").arg(proxy.hostName()).arg(proxy.port());
    return {};
}

}  // namespace vek::journal
