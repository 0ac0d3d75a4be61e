#include "platform/net/HttpsFetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTimer>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A loopback port that nothing listens on.
quint16 closedPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

// What failed is said in a phrase of our own, which the tables say in every language, not in the transport's
// English: straight to a port nothing listens on, and through a proxy that refuses.
TEST(HttpsFetch, AFailureIsSaidInOurOwnPhrase)
{
    const quint16 port = closedPort();
    ASSERT_NE(port, 0);
    const struct {
        const char* name;
        bool throughProxy;
        const char* words;
    } cases[] = {
        {"refused", false, "The connection was refused"},
        {"proxy refused", true, "The proxy refused the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkAccessManager session;
        // Set on the session, a proxy is used for loopback addresses too.
        if (c.throughProxy)
            session.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
        const QUrl url(QStringLiteral("https://127.0.0.1:%1/manifest.json").arg(c.throughProxy ? 9 : port));
        QEventLoop loop;
        std::optional<HttpsAnswer> answer;
        QObject receiver;
        httpsGet(session, freshHttpsRequest(url, QSslConfiguration::defaultConfiguration(), std::chrono::seconds(10)),
                 1024, std::chrono::seconds(10), &receiver, [&](const HttpsAnswer& a) {
                     answer = a;
                     loop.quit();
                 });
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        if (!answer)
            loop.exec();
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->error, QNetworkReply::NoError);
        EXPECT_EQ(answer->errorString, QString::fromLatin1(c.words)) << answer->error;
    }
}

}  // namespace
}  // namespace tarnwick
