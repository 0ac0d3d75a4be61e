#include "rules/RuleUpdater.h"

#include "BuildConfig.h"
#include "core/CompareVersions.h"
#include "core/Integrity.h"
#include "core/OperationLog.h"
#include "platform/data/Crypto.h"
#include "platform/home/Defaults.h"
#include "platform/system/PlatformInfo.h"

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

// Why a download failed in transport or status; none for an answer of 200.
std::optional<QString> transportFailure(const HttpsAnswer& answer)
{
    if (answer.status && *answer.status != 200)
        return kReadUnknownDescription;
    if (answer.error != QNetworkReply::NoError)
        return answer.errorString;
    if (!answer.status)
        return QStringLiteral("not an HTTP response");
    return std::nullopt;
}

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
    check_.finish(state_);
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
    bool started = false;
    QFuture<State> future = check_.join(&started);  // later callers share the running check's outcome
    if (!started)
        return future;
    setState(State::checking());
    requestManifest([this](std::expected<RulesManifest, ManifestError> manifest) { onManifest(std::move(manifest)); });
    return future;
}

void RuleUpdater::finish(const State& state)
{
    setState(state);
    check_.finish(state);
}

void RuleUpdater::fail(const QString& key, const QString& logLine, const QString& reason)
{
    if (!logLine.isEmpty())
        log(logLine);
    finish(State::failed(key, reason));
}

QFuture<std::expected<RulesManifest, RuleUpdater::ManifestError>> RuleUpdater::fetchManifest()
{
    auto promise = std::make_shared<QPromise<std::expected<RulesManifest, ManifestError>>>();
    promise->start();
    requestManifest([promise](std::expected<RulesManifest, ManifestError> manifest) {
        promise->addResult(std::move(manifest));
        promise->finish();
    });
    return promise->future();
}

void RuleUpdater::requestManifest(ManifestHandler done)
{
    if (manifestURL_.scheme() != u"https") {
        QTimer::singleShot(0, this, [done] {
            done(
                std::unexpected(ManifestError{ManifestError::Code::notHttps, QStringLiteral("only HTTPS is allowed")}));
        });
        return;
    }
    const QNetworkRequest request = freshHttpsRequest(manifestURL_, config_.sslConfiguration, config_.manifestTimeout);
    httpsGet(*session_, request, maxManifestSize, config_.transferLimit, this, [done](const HttpsAnswer& answer) {
        using Code = ManifestError::Code;
        if (answer.overLimit)
            return done(std::unexpected(
                ManifestError{Code::tooLarge, QStringLiteral("manifest larger than %1 bytes").arg(maxManifestSize)}));
        if (const auto failure = transportFailure(answer))
            return done(std::unexpected(ManifestError{Code::unreachable, *failure}));
        auto manifest = RulesManifest::decode(answer.body);
        if (!manifest)
            return done(std::unexpected(ManifestError{Code::malformed, manifest.error()}));
        done(std::move(*manifest));
    });
}

void RuleUpdater::onManifest(std::expected<RulesManifest, ManifestError> manifest)
{
    if (!manifest)
        return fail(QStringLiteral("update.rules.checkFailed"),
                    QStringLiteral("rules.check.failed ") + manifest.error().text,
                    manifest.error().code == ManifestError::Code::unreachable ? manifest.error().text : QString());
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
    httpsGet(*session_, request, limit, config_.transferLimit, this,
             [this, accepted](const HttpsAnswer& answer) { onRuleFile(accepted, answer); });
}

void RuleUpdater::onRuleFile(const RulesManifest& manifest, const HttpsAnswer& answer)
{
    if (const auto failure = answer.overLimit ? std::nullopt : transportFailure(answer))
        return fail(QStringLiteral("update.rules.checkFailed"), QStringLiteral("rules.check.failed ") + *failure,
                    *failure);
    const QByteArray& body = answer.body;
    if (answer.overLimit || body.size() != manifest.files.rules.size)
        return fail(QStringLiteral("update.rules.sizeMismatch"), QStringLiteral("rules.rejected size mismatch"));

    const QString digest = SHA256Digest{sha256(body)}.hexString();
    const bool signatureOK = digest == manifest.files.rules.sha256 &&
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

}  // namespace tarnwick
