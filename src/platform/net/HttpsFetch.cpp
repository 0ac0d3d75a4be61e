/*
 * Sends one GET or POST and reports its outcome through a single callback. httpsGet and httpsPost
 * each wrap their reply in an Exchange and hand it to watch, which records status and error when
 * the reply finishes and sets the overall time limit. Ending a reply early, for time or for
 * length, goes through endReply, so it normally reaches the same finished handler as a complete
 * transfer.
 */
#include "platform/net/HttpsFetch.h"

#include "platform/net/NetworkReply.h"

#include <QNetworkAccessManager>
#include <QTimer>

namespace tarnwick {

QNetworkRequest freshHttpsRequest(const QUrl& url, const QSslConfiguration& ssl, std::chrono::milliseconds stallTimeout)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(ssl);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Tarnwick"));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // This timeout starts again whenever data moves, so a slow but steady transfer can outlast it;
    // the limit set in watch bounds that case.
    request.setTransferTimeout(static_cast<int>(stallTimeout.count()));
    return request;
}

namespace {

// Calls `done` once: when the reply finishes (after `finishing`, which may still read it) or when `deliver` is
// called earlier. The whole exchange ends after `transferLimit`, as a stalled or endless answer would not.
struct Exchange {
    QNetworkReply* reply;
    // Each signal handler holds its own copy of the Exchange. The shared pointers make all copies
    // see one answer and one delivered flag, and let the const deliver() change them.
    std::shared_ptr<HttpsAnswer> answer = std::make_shared<HttpsAnswer>();
    std::shared_ptr<bool> delivered = std::make_shared<bool>(false);
    std::function<void(const HttpsAnswer&)> done;

    void deliver() const
    {
        // The flag is set before `done` runs, so a signal raised during the callback cannot
        // deliver a second time.
        if (*delivered)
            return;
        *delivered = true;
        // Deletion waits for the event loop because this often runs inside one of the reply's own
        // signals, where deleting it at once would leave the emitting code with a dead object.
        reply->deleteLater();
        done(*answer);
    }
};

void watch(const Exchange& exchange, std::chrono::milliseconds transferLimit, QObject* receiver,
           std::function<void()> finishing)
{
    QNetworkReply* reply = exchange.reply;
    // With `receiver` as context, the connection ends when that object is destroyed, and `done` is
    // then not called from here.
    QObject::connect(reply, &QNetworkReply::finished, receiver, [exchange, finishing] {
        if (*exchange.delivered)
            return;
        HttpsAnswer& answer = *exchange.answer;
        const QVariant status = exchange.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Without an HTTP answer, as after a refused connection, the attribute is invalid and the
        // status stays empty instead of becoming 0.
        if (status.isValid())
            answer.status = status.toInt();
        answer.error = exchange.reply->error();
        if (answer.error != QNetworkReply::NoError)
            answer.errorString = networkFailureWords(answer.error, exchange.reply->errorString());
        // This must come after status and error are set, because httpsGet's callback reads both,
        // and before delivery, because it may still add to the body.
        if (finishing)
            finishing();
        exchange.deliver();
    });
    // The reply is the timer's context, so a reply deleted earlier takes the timeout with it and
    // the lambda never sees a dangling pointer.
    QTimer::singleShot(transferLimit, reply, [reply] { endReply(reply); });
}

}  // namespace

// Recodes a disguised proxy failure first, then picks the phrase. An unknown error with the text
// "Proxy connection refused" becomes ProxyConnectionRefusedError and gives "The proxy refused the
// connection"; with no such text it would give "The network is not available".
QString networkFailureWords(QNetworkReply::NetworkError error, const QString& transportText)
{
    using E = QNetworkReply::NetworkError;
    // A tunnel through a proxy that fails comes as an unknown error; only the transport's text tells.
    if (error == E::UnknownNetworkError && transportText.startsWith(QLatin1String("Proxy"), Qt::CaseInsensitive))
        error = transportText.contains(QLatin1String("refused"), Qt::CaseInsensitive) ? E::ProxyConnectionRefusedError
                                                                                      : E::UnknownProxyError;
    switch (error) {
    case E::NoError: return {};
    case E::ConnectionRefusedError: return QStringLiteral("The connection was refused");
    case E::RemoteHostClosedError: return QStringLiteral("The server closed the connection");
    case E::HostNotFoundError: return QStringLiteral("The server could not be found");
    case E::TimeoutError:
    // abort() leaves this code, so a transfer ended by the time limit in watch reads as a
    // time-out. One stopped for its length can carry it too, so callers should look at overLimit
    // first.
    case E::OperationCanceledError: return QStringLiteral("The server did not answer in time");
    case E::SslHandshakeFailedError: return QStringLiteral("The secure connection could not be set up");
    case E::ProxyConnectionRefusedError: return QStringLiteral("The proxy refused the connection");
    case E::ProxyConnectionClosedError:
    case E::ProxyNotFoundError:
    case E::ProxyTimeoutError:
    case E::ProxyAuthenticationRequiredError:
    case E::UnknownProxyError: return QStringLiteral("The proxy could not be used");
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
    case E::BackgroundRequestNotAllowedError:
    case E::UnknownNetworkError: return QStringLiteral("The network is not available");
    case E::InsecureRedirectError:
    case E::TooManyRedirectsError:
        return QStringLiteral("The server sent the request elsewhere (a redirect not followed)");
    // HTTP error statuses such as 404 have error codes of their own and end up here.
    default: return QStringLiteral("The server's answer could not be used");
    }
}

QNetworkReply* httpsGet(QNetworkAccessManager& session, QNetworkRequest request, qint64 limit,
                        std::chrono::milliseconds transferLimit, QObject* receiver,
                        std::function<void(const HttpsAnswer&)> done, BodyOf keep)
{
    // Same origin includes the port, so a redirect to another port of the same host fails as well.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    const Exchange exchange{.reply = session.get(request), .done = std::move(done)};
    QNetworkReply* reply = exchange.reply;
    const auto answer = exchange.answer;
    // Reads what is left of the allowance plus one byte, which tells a body that is too long.
    auto take = [reply, answer, limit] {
        // With a limit of 100 and 90 bytes held, at most 11 more are read: a total of 101 proves
        // the body too long, while exactly 100 is kept.
        answer->body.append(reply->read(std::max<qint64>(0, limit + 1 - answer->body.size())));
        if (answer->body.size() <= limit)
            return false;
        answer->overLimit = true;
        answer->body.clear();
        return true;
    };
    // Stop reading as soon as the body is too long.
    QObject::connect(reply, &QNetworkReply::readyRead, receiver, [exchange, take] {
        if (!*exchange.delivered && take()) {
            // Normally this raises finished at once, and the handler in watch fills in the answer
            // and delivers it. The call after it then does nothing; it counts only when endReply
            // returned without a signal.
            endReply(exchange.reply);
            exchange.deliver();
        }
    });
    watch(exchange, transferLimit, receiver, [reply, answer, take, keep] {
        const bool kept = keep == BodyOf::anyAnswer ? answer->status.has_value()
                                                    : answer->status == 200 && answer->error == QNetworkReply::NoError;
        // An ended reply is closed: nothing more to read.
        if (kept && reply->isOpen())
            take();
    });
    return reply;
}

QNetworkReply* httpsPost(QNetworkAccessManager& session, QNetworkRequest request, const QByteArray& body,
                         std::chrono::milliseconds transferLimit, QObject* receiver,
                         std::function<void(const HttpsAnswer&)> done)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    const Exchange exchange{.reply = session.post(request, body), .done = std::move(done)};
    QNetworkReply* reply = exchange.reply;
    // Dropping the answer's body keeps an endless one from filling memory.
    QObject::connect(reply, &QNetworkReply::readyRead, receiver, [reply] { reply->skip(reply->bytesAvailable()); });
    // There is nothing left to read at the end, so `finishing` is empty. Skipped bytes still count
    // as progress for a stall timeout, which leaves transferLimit to end an endless answer.
    watch(exchange, transferLimit, receiver, {});
    return reply;
}

}  // namespace tarnwick
