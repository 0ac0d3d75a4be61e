#include "support/TestProcess.h"

#include "platform/home/Defaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkProxyFactory>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

namespace tarnwick::test {
namespace {

class LoopbackOnlyProxies : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override
    {
        const QString host = query.peerHostName();
        const QHostAddress address(host);
        if (host == u"localhost" || (!address.isNull() && address.isLoopback()))
            return {QNetworkProxy(QNetworkProxy::NoProxy)};
        // Nothing can listen on port 0: the connection is refused on loopback.
        return {QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 0)};
    }
};

}  // namespace

void isolateChildProcess()
{
    // Qt's network threads finish their last step (the thread-local destructors, OpenSSL's per-thread error
    // and random state among them) after QThread reports them finished, so one can still be ending when the
    // process exits. OpenSSL's exit-time cleanup then deletes the thread-local keys first and that state is
    // lost, which LeakSanitizer reports now and then under load. Without that cleanup, OpenSSL's own state
    // stays reachable to the end; whatever a test itself allocates and loses is still reported.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    QNetworkProxyFactory::setApplicationProxyFactory(new LoopbackOnlyProxies);
}

void isolateTestProcess()
{
    isolateChildProcess();
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarnwick-test-home-XXXXXX"));
    if (!dir.isValid()) {
        std::fprintf(stderr, "no temporary home: %s\n", qPrintable(dir.errorString()));
        std::exit(1);
    }
    const QString home = dir.path() + QStringLiteral("/home");
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    // Unset rather than pointed below the temporary home: they follow HOME then, also in a child that a test
    // gives a HOME of its own.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        qunsetenv(name);
    // Without one Qt makes a runtime folder in the shared temporary folder and leaves it there.
    const QString runtime = dir.path() + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    // No session bus unless a test starts its own: without an address libdbus autolaunches one, forking this
    // threaded process, and a child stuck before its exec leaves the first sessionBus() call waiting forever.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(runtime) + "/bus");
    // The user's stored settings belong to this home for the whole run. Made first inside a test's own
    // temporary home, they would be written there once more as the program ends, after that home is gone.
    Defaults::standard();
}

int finishTestProcess(int status)
{
    // Managers deleted late hand their thread a quit only now.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto networkThreadsRunning = [] {
        QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
            // The kernel keeps 15 bytes of "QNetworkAccessManager thread".
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("QNetworkAccessM"))
                return true;
        }
        return false;
    };
    QElapsedTimer waited;
    waited.start();
    while (networkThreadsRunning() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    // The same for the pool's threads and any other thread still ending: a QThread reports itself
    // finished before its thread-local state (the event dispatcher's among it) is freed. Wait until the
    // number of threads has held still for a moment; threads that live on are scanned as they are.
    QThreadPool::globalInstance()->waitForDone();
    const auto threadCount = [] {
        return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    QElapsedTimer still;
    still.start();
    for (qsizetype count = threadCount(); still.elapsed() < 100 && waited.elapsed() < 5000;) {
        QThread::msleep(10);
        if (const qsizetype now = threadCount(); now != count) {
            count = now;
            still.restart();
        }
    }
    return status;
}

}  // namespace tarnwick::test
