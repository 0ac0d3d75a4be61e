#pragma once
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

namespace tarnwick::test {

// An HTTPS server on 127.0.0.1 (python3's http.server in a TLS context) with a certificate made when it
// starts. Clients trust it through clientConfiguration(); certificate checks stay on.
class LoopbackHttpsServer {
public:
    LoopbackHttpsServer();
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    bool isRunning() const { return port_ != 0; }
    QString startError() const { return error_; }
    QUrl baseURL() const;                           // https://127.0.0.1:<port>
    QSslConfiguration clientConfiguration() const;  // the default configuration plus our certificate

    // Serves `body` at the absolute URL path `path`.
    void serve(const QString& path, const QByteArray& body);
    // Answers `path` with this status and a short body instead.
    void serveStatus(const QString& path, int status);
    // Answers `path` with 302 and this Location.
    void serveRedirect(const QString& path, const QString& location);
    // Answers `path` with an endless body (no length), until the client hangs up.
    void serveEndless(const QString& path);
    // Waits this long before answering `path`.
    void delay(const QString& path, double seconds);

    // "User-Agent path" of every GET so far, in order.
    QStringList requests() const;

    // POSTs are answered 204 unless serveStatus() names another status; delay() makes them late.
    // Takes a POST to `path` and never answers it.
    void neverAnswer(const QString& path);

    // One request as it arrived (header names in lower case).
    struct Request {
        QString method;
        QString path;
        QHash<QString, QString> headers;
        QByteArray body;
    };
    // Every GET and POST so far, in order of arrival; or those for one path.
    QList<Request> received() const;
    QList<Request> received(const QString& path) const;

private:
    QString filePath(const QString& urlPath) const;

    QTemporaryDir dir_;
    QProcess process_;
    QByteArray certificate_;
    quint16 port_ = 0;
    QString error_;
};

}  // namespace tarnwick::test
