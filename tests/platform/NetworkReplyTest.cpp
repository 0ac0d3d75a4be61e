/*
 * Runs four downloads, three that fail and one that is merely slow, and ends each through
 * endReply, either from inside Qt's error signal or from a timer. A local HTTPS server, a listener
 * that aborts its connections and a port that was just closed supply the failures. Each case then
 * expects one finished signal, an error set on the reply at that moment and no Qt warnings.
 */
#include "platform/net/NetworkReply.h"

#include "support/LoopbackHttpsServer.h"
#include "support/QtWarnings.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QTest>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// A download ended while Qt is still reporting its failure (from its error signal, before its finished
// one) finishes once, as failed, and Qt has nothing to warn about; so does one ended while it runs.
TEST(EndReply, EndsADownloadOnceWhereverItIs)
{
    test::LoopbackHttpsServer server;
    ASSERT_TRUE(server.isRunning());
    server.serveStatus(QStringLiteral("/missing"), 404);
    server.serve(QStringLiteral("/slow"), "late");
    // The answer must still be outstanding when the 300 ms timer below ends the reply, or this
    // case would see an ordinary success.
    server.delay(QStringLiteral("/slow"), 30);
    QTcpServer dropping;
    ASSERT_TRUE(dropping.listen(QHostAddress::LocalHost));
    QObject::connect(&dropping, &QTcpServer::newConnection, [&dropping] {
        while (QTcpSocket* socket = dropping.nextPendingConnection())
            socket->abort();
    });
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    // Read before close(), because serverPort() is 0 once the server has stopped listening.
    const quint16 closedPort = closed.serverPort();
    closed.close();

    const QString base = server.baseURL().toString();
    const struct {
        const char* name;
        QString url;
        bool fromErrorSignal;
    } cases[] = {
        {"error status", base + "/missing", true},
        {"dropped connection", QStringLiteral("https://127.0.0.1:%1/x").arg(dropping.serverPort()), true},
        {"refused connection", QStringLiteral("https://127.0.0.1:%1/x").arg(closedPort), true},
        {"still waiting for the answer", base + "/slow", false},
    };
    QNetworkAccessManager session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QNetworkRequest request{QUrl(c.url)};
        request.setSslConfiguration(server.clientConfiguration());
        QNetworkReply* reply = session.get(request);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QNetworkReply::NetworkError seen = QNetworkReply::NoError;
        // The error is taken at the moment finished arrives. As seen starts out as NoError, a
        // signal that never comes and one that comes without an error both fail the check below.
        QObject::connect(reply, &QNetworkReply::finished, [&] { seen = reply->error(); });
        if (c.fromErrorSignal)
            QObject::connect(reply, &QNetworkReply::errorOccurred, [reply] { endReply(reply); });
        else
            QTimer::singleShot(300, reply, [reply] { endReply(reply); });
        const QStringList warnings = test::qtWarningsDuring([&] {
            EXPECT_TRUE(finished.wait(20000));
            QTest::qWait(100);  // a second finished signal would come now
        });
        EXPECT_EQ(finished.size(), 1);
        EXPECT_NE(seen, QNetworkReply::NoError);
        EXPECT_EQ(warnings, QStringList());
        delete reply;
    }
}

}  // namespace
}  // namespace tarnwick
