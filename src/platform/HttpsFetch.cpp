#include "platform/HttpsFetch.h"

#include "platform/NetworkReply.h"

#include <QNetworkAccessManager>
#include <QTimer>

namespace tarnwick {

QNetworkRequest freshHttpsRequest(const QUrl& url, const QSslConfiguration& ssl, std::chrono::milliseconds stallTimeout)
{
    QNetworkRequest request(url);
    request.setSslConfiguration(ssl);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Tarnwick"));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(static_cast<int>(stallTimeout.count()));
    return request;
}

void httpsGet(QNetworkAccessManager& session, QNetworkRequest request, qint64 limit,
              std::chrono::milliseconds transferLimit, QObject* receiver, std::function<void(const HttpsAnswer&)> done)
{
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = session.get(request);
    auto answer = std::make_shared<HttpsAnswer>();
    auto delivered = std::make_shared<bool>(false);
    auto deliver = [reply, answer, delivered, done] {
        if (*delivered)
            return;
        *delivered = true;
        reply->deleteLater();
        done(*answer);
    };
    // Reads what is left of the allowance plus one byte, which tells a body that is too long.
    auto take = [reply, answer, limit] {
        answer->body.append(reply->read(std::max<qint64>(0, limit + 1 - answer->body.size())));
        if (answer->body.size() <= limit)
            return false;
        answer->overLimit = true;
        answer->body.clear();
        return true;
    };
    // Stop reading as soon as the body is too long.
    QObject::connect(reply, &QNetworkReply::readyRead, receiver, [reply, answer, take, deliver] {
        if (answer->overLimit)
            return;
        if (take()) {
            endReply(reply);
            deliver();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, receiver, [reply, answer, take, deliver] {
        if (answer->overLimit)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid())
            answer->status = status.toInt();
        answer->error = reply->error();
        if (answer->error != QNetworkReply::NoError)
            answer->errorString = reply->errorString();
        if (answer->status == 200 && answer->error == QNetworkReply::NoError)
            take();
        deliver();
    });
    // A stalled or endless answer ends as a transport error.
    QTimer::singleShot(transferLimit, reply, [reply] { endReply(reply); });
}

}  // namespace tarnwick
