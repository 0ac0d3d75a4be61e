#include "rules/RuleUpdater.h"

#include "BuildConfig.h"
#include "core/CompareVersions.h"
#include "core/Integrity.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "platform/Crypto.h"
#include "platform/Defaults.h"
#include "platform/NetworkReply.h"
#include "platform/PlatformInfo.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QPromise>
#include <QTimer>
#include <QUuid>

namespace tarnwick {

namespace {

// What the platform says for a file that could not be read for an unknown reason; used for answers
// other than 200.
const QString kReadUnknownDescription = QStringLiteral("The file couldn’t be opened.");

}  // namespace

struct RuleUpdater::Download {
    QByteArray body;
    QString error;          // transport or status failure; empty when the answer was 200
    bool overLimit = false; // more bytes arrived than allowed
};

struct RuleUpdater::Running {
    QPromise<State> promise;
};

namespace {

// GETs `request`, keeping at most `limit` bytes, and calls `done` once on the receiver's thread.
void get(QNetworkAccessManager* session, QNetworkRequest request, qint64 limit, std::chrono::milliseconds transferLimit,
         QObject* receiver, std::function<void(const RuleUpdater::Download&)> done);

}  // namespace

RuleUpdater::RuleUpdater() : RuleUpdater(Configuration{}) {}

RuleUpdater::RuleUpdater(Configuration configuration, QObject* parent)
    : QObject(parent), config_(std::move(configuration)), session_(new QNetworkAccessManager(this))
{
    QUrl host = config_.webHost.isEmpty() ? QUrl(QStringLiteral(TARNWICK_WEB_HOST)) : config_.webHost;
    manifestURL_ = host.resolved(QUrl(QStringLiteral("/cleanup/rules/manifest.json")));
    baseURL_ = host.resolved(QUrl(QStringLiteral("/cleanup/rules/")));
    if (config_.appVersion.isEmpty())
        config_.appVersion = QStringLiteral(TARNWICK_VERSION);
    if (config_.activeVersion) {
        activeVersion_ = *config_.activeVersion;
    } else {
        const auto active = RuleStore::loadActive(config_.store);
        activeVersion_ = active ? active->rulesVersion : RuleStore::loadBaseline(config_.store).rulesVersion;
    }
}

RuleUpdater::~RuleUpdater()
{
    if (running_) {
        running_->promise.addResult(state_);
        running_->promise.finish();
    }
}

Defaults& RuleUpdater::defaults()
{
    return config_.store.defaults ? *config_.store.defaults : Defaults::standard();
}

QDateTime RuleUpdater::now() const
{
    return config_.now ? config_.now() : QDateTime::currentDateTimeUtc();
}

void RuleUpdater::log(const QString& message)
{
    if (config_.store.log)
        config_.store.log(QStringLiteral("update"), message);
    else
        OperationLog::shared().append(QStringLiteral("update"), message);
}

void RuleUpdater::setState(const State& state)
{
    if (state_ == state)
        return;
    state_ = state;
    emit stateChanged(state_);
}

QFuture<RuleUpdater::State> RuleUpdater::checkIfDue()
{
    const std::optional<QDateTime> last = defaults().date(lastCheckKey);
    if (last && last->isValid() && last->secsTo(now()) < checkInterval) {
        QPromise<State> ready;
        ready.start();
        ready.addResult(state_);
        ready.finish();
        return ready.future();
    }
    return checkNow();
}

QFuture<RuleUpdater::State> RuleUpdater::checkNow()
{
    if (running_)  // one check at a time; later callers share its outcome
        return running_->promise.future();
    running_ = std::make_shared<Running>();
    running_->promise.start();
    QFuture<State> future = running_->promise.future();
    setState(State::checking());
    requestManifest([this](std::expected<RulesManifest, QString> manifest) { onManifest(std::move(manifest)); });
    return future;
}

void RuleUpdater::finish(const State& state)
{
    setState(state);
    std::shared_ptr<Running> running = std::move(running_);
    if (running) {
        running->promise.addResult(state);
        running->promise.finish();
    }
}

void RuleUpdater::fail(const QString& key, const QString& logLine)
{
    if (!logLine.isEmpty())
        log(logLine);
    const QString text = config_.failureText ? config_.failureText(key) : LanguageStore::shared().bundle().text(key);
    finish(State::failed(text));
}

QFuture<std::expected<RulesManifest, QString>> RuleUpdater::fetchManifest()
{
    auto promise = std::make_shared<QPromise<std::expected<RulesManifest, QString>>>();
    promise->start();
    requestManifest([promise](std::expected<RulesManifest, QString> manifest) {
        promise->addResult(std::move(manifest));
        promise->finish();
    });
    return promise->future();
}

void RuleUpdater::requestManifest(ManifestHandler done)
{
    if (manifestURL_.scheme() != u"https") {
        QTimer::singleShot(0, this, [done] { done(std::unexpected(QStringLiteral("only HTTPS is allowed"))); });
        return;
    }
    QNetworkRequest request(manifestURL_);
    request.setSslConfiguration(config_.sslConfiguration);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Tarnwick"));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(static_cast<int>(config_.manifestTimeout.count()));
    get(session_, request, maxManifestSize, config_.transferLimit, this, [done](const Download& download) {
        if (!download.error.isEmpty())
            return done(std::unexpected(download.error));
        if (download.overLimit)
            return done(std::unexpected(QStringLiteral("manifest larger than %1 bytes").arg(maxManifestSize)));
        done(RulesManifest::decode(download.body));
    });
}

void RuleUpdater::onManifest(std::expected<RulesManifest, QString> manifest)
{
    if (!manifest)
        return fail(QStringLiteral("update.rules.checkFailed"), QStringLiteral("rules.check.failed ") + manifest.error());
    if (!shouldUpdate(*manifest)) {
        defaults().set(lastCheckKey, now());
        return finish(State::upToDate(activeVersion_));
    }
    QUrl fileURL = baseURL_;
    fileURL.setPath(baseURL_.path() + manifest->files.rules.name);  // a plain segment, checked when decoded
    QNetworkRequest request(fileURL);
    request.setSslConfiguration(config_.sslConfiguration);
    const qint64 limit = std::min<qint64>(manifest->files.rules.size, RuleStore::maxFileSize);
    const RulesManifest accepted = *manifest;
    get(session_, request, limit, config_.transferLimit, this,
        [this, accepted](const Download& download) { onRuleFile(accepted, download); });
}

void RuleUpdater::onRuleFile(const RulesManifest& manifest, const Download& download)
{
    if (!download.error.isEmpty())
        return fail(QStringLiteral("update.rules.checkFailed"), QStringLiteral("rules.check.failed ") + download.error);
    const QByteArray& body = download.body;
    if (download.overLimit || body.size() != manifest.files.rules.size)
        return fail(QStringLiteral("update.rules.sizeMismatch"), QStringLiteral("rules.rejected size mismatch"));

    const QString digest = SHA256Digest{sha256(body)}.hexString();
    const bool signatureOK =
        digest == manifest.files.rules.sha256 &&
        (config_.verifySignature ? config_.verifySignature(body, manifest.sig)
         : config_.store.publicKeyBase64.isEmpty()
             ? verifyEd25519Signature(body, manifest.sig)
             : verifyEd25519Signature(body, manifest.sig, config_.store.publicKeyBase64));
    if (!signatureOK)
        return fail(QStringLiteral("update.rules.signatureFailed"),
                    QStringLiteral("rules.rejected signature/sha256 mismatch"));

    const auto validated = RuleStore::validate(body);
    if (!validated) {
        RuleStore::recordParseFailure(config_.store);
        return fail(QStringLiteral("update.rules.parseFailed"));
    }
    if (validated->rulesVersion != manifest.version || compareVersions(validated->rulesVersion, activeVersion_) != 1)
        return fail(QStringLiteral("update.rules.versionMismatch"),
                    QStringLiteral("rules.rejected manifest/package version mismatch"));

    const auto installed = config_.installRules ? config_.installRules(body, manifest.sig)
                                                : RuleStore::install(body, manifest.sig, config_.store);
    if (!installed) {
        RuleStore::recordParseFailure(config_.store);
        return fail(QStringLiteral("update.rules.parseFailed"));
    }
    activeVersion_ = installed->rulesVersion;
    emit activeVersionChanged(activeVersion_);
    defaults().set(lastCheckKey, now());
    // The line is written before anyone waiting on the check hears of its outcome.
    setState(State::updated(activeVersion_));
    log(QStringLiteral("rules.updated ") + activeVersion_);
    finish(state_);
}

bool RuleUpdater::shouldUpdate(const RulesManifest& manifest)
{
    if (compareVersions(manifest.version, activeVersion_) != 1)
        return false;
    if (manifest.minClient && compareVersions(config_.appVersion, *manifest.minClient) == -1)
        return false;
    if (manifest.minHelperVersion && compareVersions(QStringLiteral("1.0.0"), *manifest.minHelperVersion) == -1)
        return false;
    if (manifest.regions && !manifest.regions->isEmpty() && !manifest.regions->contains(QStringLiteral("global"))) {
        const PlatformInfo& platform = config_.platform ? *config_.platform : PlatformInfo::system();
        QString region = platform.regionCode();
        if (region.isEmpty())
            region = QStringLiteral("US");
        if (!manifest.regions->contains(region))
            return false;
    }
    return manifest.rollout > 99 || rolloutBucket() < manifest.rollout;
}

int RuleUpdater::rolloutBucket()
{
    std::optional<QString> id = defaults().string(stableIDKey);
    if (!id) {
        id = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        defaults().set(stableIDKey, *id);
    }
    quint64 h = 5381;
    for (const char byte : id->toUtf8())
        h = h * 33 + static_cast<unsigned char>(byte);
    return static_cast<int>(h % 100);
}

namespace {

void get(QNetworkAccessManager* session, QNetworkRequest request, qint64 limit, std::chrono::milliseconds transferLimit,
         QObject* receiver, std::function<void(const RuleUpdater::Download&)> done)
{
    // Redirects may not leave the scheme and host of the request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply* reply = session->get(request);
    auto download = std::make_shared<RuleUpdater::Download>();
    auto delivered = std::make_shared<bool>(false);
    auto deliver = [reply, download, delivered, done] {
        if (*delivered)
            return;
        *delivered = true;
        reply->deleteLater();
        done(*download);
    };
    // Stop reading as soon as the body is too long; the caller reports it.
    QObject::connect(reply, &QNetworkReply::readyRead, receiver, [reply, download, limit, deliver] {
        if (download->overLimit)
            return;
        download->body.append(reply->read(std::max<qint64>(0, limit + 1 - download->body.size())));
        if (download->body.size() > limit) {
            download->overLimit = true;
            download->body.clear();
            endReply(reply);
            deliver();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, receiver, [reply, download, limit, deliver] {
        if (download->overLimit)
            return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid() && status.toInt() != 200)
            download->error = kReadUnknownDescription;
        else if (reply->error() != QNetworkReply::NoError)
            download->error = reply->errorString();
        else if (!status.isValid())
            download->error = QStringLiteral("not an HTTP response");
        else {
            download->body.append(reply->read(std::max<qint64>(0, limit + 1 - download->body.size())));
            if (download->body.size() > limit) {
                download->overLimit = true;
                download->body.clear();
            }
        }
        deliver();
    });
    // The whole transfer is bounded; a stalled or endless answer ends as a transport error.
    QTimer::singleShot(transferLimit, reply, [reply] { endReply(reply); });
}

}  // namespace

}  // namespace tarnwick
