#pragma once
#include <QByteArray>
#include <QFuture>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QObject;

namespace tarnwick {

// What one GET brought back.
struct HttpsAnswer {
    QByteArray body;            // at most the limit; empty when more arrived
    bool overLimit = false;     // more bytes arrived than allowed, and the transfer was stopped
    std::optional<int> status;  // the HTTP status, when a server answered
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;  // what failed, in networkFailureWords' phrases
};

// The transport's failure in a phrase of our own, one for each kind of failure: the interface's tables say
// these in every language, which the transport's own texts (English only) are not.
// `transportText` is the transport's own text, which tells some failures apart that share a code.
QString networkFailureWords(QNetworkReply::NetworkError error, const QString& transportText = {});

// A request for a fresh copy: the given certificates, our user agent, never the cache, and an end once no data
// has arrived for `stallTimeout`.
QNetworkRequest freshHttpsRequest(const QUrl& url, const QSslConfiguration& ssl,
                                  std::chrono::milliseconds stallTimeout);

// Whose body a GET keeps: only a 200's, or that of any answer a server gave (the caller judges the status).
enum class BodyOf { ok, anyAnswer };

// GETs `request`, keeping at most `limit` bytes, and calls `done` once on `receiver`'s thread. Redirects may not
// leave the scheme and host of the request, and the whole transfer ends after `transferLimit`. The reply is
// returned so that a caller may end it early (endReply); it is gone once `done` has run.
QNetworkReply* httpsGet(QNetworkAccessManager& session, QNetworkRequest request, qint64 limit,
                        std::chrono::milliseconds transferLimit, QObject* receiver,
                        std::function<void(const HttpsAnswer&)> done, BodyOf keep = BodyOf::ok);

// POSTs `body` like httpsGet; the answer's body is dropped unread, so `done` hears only status and error.
QNetworkReply* httpsPost(QNetworkAccessManager& session, QNetworkRequest request, const QByteArray& body,
                         std::chrono::milliseconds transferLimit, QObject* receiver,
                         std::function<void(const HttpsAnswer&)> done);

// One run at a time: a start while one runs joins it, and every caller hears the same result.
template <typename Result>
class OneAtATime {
public:
    bool running() const { return bool(promise_); }

    // The running one's future, else a new run's (and `started` says so).
    QFuture<Result> join(bool* started = nullptr)
    {
        const bool fresh = !promise_;
        if (fresh) {
            promise_ = std::make_shared<QPromise<Result>>();
            promise_->start();
        }
        if (started)
            *started = fresh;
        return promise_->future();
    }

    // Ends the run with `result`; a start from a caller that hears of it begins a new run. False when none ran.
    bool finish(const Result& result)
    {
        std::shared_ptr<QPromise<Result>> promise = std::move(promise_);
        if (!promise)
            return false;
        promise->addResult(result);
        promise->finish();
        return true;
    }

private:
    std::shared_ptr<QPromise<Result>> promise_;
};

}  // namespace tarnwick
