#include "promotions/PromotionStore.h"

#include "BuildConfig.h"
#include "core/CompareVersions.h"
#include "core/Integrity.h"
#include "core/OperationLog.h"
#include "platform/home/AppPaths.h"
#include "platform/fs/AtomicWriter.h"
#include "platform/net/HttpsFetch.h"
#include "platform/net/NetworkReply.h"
#include "platform/fs/StoredFile.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/system/PlatformInfo.h"
#include "scan/RuleApplicability.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>
#include <QStringDecoder>

namespace tarnwick {
namespace {

// A stored file is never read through a link, and one over its size is not read at all.
std::optional<QByteArray> readStoredFile(const QString& path, qsizetype limit)
{
    auto data = StoredFile::read(path, limit, StoredFile::Links::refuse);
    return data ? std::optional(std::move(*data)) : std::nullopt;
}

std::optional<PromotionConfig> readBaseline(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > PromotionStore::maxDocumentSize)
        return std::nullopt;
    return PromotionConfig::decode(file.read(PromotionStore::maxDocumentSize));
}

// Transfer failures fail a download; an HTTP answer of any status delivers its bytes.
bool deliveredAnAnswer(const HttpsAnswer& answer)
{
    if (!answer.status)
        return false;
    const int error = answer.error;
    return error == QNetworkReply::NoError || (error > 200 && error < 300) || (error > 400 && error < 500);
}

}  // namespace

struct PromotionStore::Download {
    QByteArray body;
    bool done = false;
    bool ok = false;
    QPointer<QNetworkReply> reply;
};

struct PromotionStore::Refresh {
    QPromise<void> promise;
    Verify verifier;
    Download document;
    Download signature;
    bool finished = false;
};

PromotionStore::PromotionStore() : PromotionStore(Configuration{}) {}

PromotionStore::PromotionStore(Configuration configuration, QObject* parent)
    : QObject(parent), config_(std::move(configuration)), session_(new QNetworkAccessManager(this))
{
    const QUrl host = config_.webHost.isEmpty() ? QUrl(QStringLiteral(TARNWICK_WEB_HOST)) : config_.webHost;
    baseURL_ = host.resolved(QUrl(QStringLiteral("/cleanup/promotions/")));
    cachePath_ = config_.cachePath.isEmpty() ? defaultCacheURL() : config_.cachePath;

    if (const auto dismissed = defaults().stringArray(dismissedIDsKey))
        dismissedIDs_ = QSet<QString>(dismissed->begin(), dismissed->end());

    const std::optional<PromotionConfig> baseline =
        config_.baseline ? config_.baseline : readBaseline(config_.baselinePath);

    // The cached copy counts only with the signature it was accepted with, so an edit on disk is ignored.
    std::optional<PromotionConfig> cached;
    const auto document = readStoredFile(cachePath_, maxDocumentSize);
    const auto signature = readStoredFile(cachedSignaturePath(), maxSignatureSize);
    if (document && signature && verify(config_.verifySignature, *document, *signature))
        cached = PromotionConfig::decode(*document);

    std::optional<PromotionConfig> chosen;
    if (cached && baseline)
        chosen = compareVersions(cached->version, baseline->version) == 1 ? cached : baseline;
    else
        chosen = cached ? cached : baseline;
    if (!chosen) {
        defaults().remove(versionKey);
        return;
    }
    items_ = supportedItems(chosen->items);
    defaults().set(versionKey, chosen->version);
}

PromotionStore::~PromotionStore() = default;

Defaults& PromotionStore::defaults() const
{
    return config_.defaults ? *config_.defaults : Defaults::standard();
}

QString PromotionStore::cachedSignaturePath() const
{
    return QFileInfo(cachePath_).dir().filePath(QStringLiteral("promotions.sig"));
}

QString PromotionStore::defaultCacheURL()
{
    const QString folder = AppPaths::dataFolder().value_or(AppPaths::preferredDataFolder());
    return folder + QStringLiteral("/promotions.json");
}

QList<PromotionItem> PromotionStore::visibleItems() const
{
    QList<PromotionItem> visible;
    for (const PromotionItem& item : items_) {
        if (!dismissedIDs_.contains(item.id))
            visible.append(item);
    }
    return visible;
}

QList<PromotionItem> PromotionStore::supportedItems(const QList<PromotionItem>& items) const
{
    const QString os = osVersionString(config_.platform ? *config_.platform : PlatformInfo::system());
    QList<PromotionItem> supported;
    for (const PromotionItem& item : items) {
        if (!item.minOS || compareVersions(os, *item.minOS) != -1)
            supported.append(item);
    }
    return supported;
}

bool PromotionStore::verify(const Verify& verifier, const QByteArray& document, const QByteArray& signature) const
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = QString(decoder(signature)).trimmed();
    if (decoder.hasError())
        return false;
    return verifier ? verifier(document, text) : verifyEd25519Signature(document, text);
}

void PromotionStore::log(const QString& message)
{
    if (config_.log)
        config_.log(QStringLiteral("promotion"), message);
    else
        OperationLog::shared().append(QStringLiteral("promotion"), message);
}

QFuture<void> PromotionStore::refresh()
{
    return refresh(config_.verifySignature);
}

QFuture<void> PromotionStore::refresh(Verify verifySignature)
{
    auto run = std::make_shared<Refresh>();
    run->verifier = std::move(verifySignature);
    run->promise.start();
    QFuture<void> future = run->promise.future();
    if (baseURL_.scheme() != u"https" || baseURL_.host().isEmpty()) {
        run->finished = true;
        run->promise.finish();
        return future;
    }

    const auto start = [this, run](const QString& name, qsizetype limit, Download Refresh::*slot) {
        const QNetworkRequest request =
            freshHttpsRequest(baseURL_.resolved(QUrl(name)), config_.sslConfiguration, config_.transferLimit);
        const auto done = [this, run, slot](const HttpsAnswer& answer) {
            Download& d = (*run).*slot;
            d.body = answer.body;
            d.ok = !answer.overLimit && deliveredAnAnswer(answer);
            d.done = true;
            finishRefresh(run);
        };
        ((*run).*slot).reply =
            httpsGet(*session_, request, limit, config_.transferLimit, this, done, BodyOf::anyAnswer);
    };
    start(QStringLiteral("promotions.json"), maxDocumentSize, &Refresh::document);
    start(QStringLiteral("promotions.sig"), maxSignatureSize, &Refresh::signature);
    return future;
}

void PromotionStore::finishRefresh(const std::shared_ptr<Refresh>& run)
{
    if (run->finished)
        return;
    if (run->document.done && !run->document.ok) {
        run->finished = true;
        if (run->signature.reply)
            endReply(run->signature.reply);
    } else if (run->document.done && run->signature.done) {
        run->finished = true;
        if (run->signature.ok)
            accept(run);
    } else {
        return;
    }
    run->promise.finish();
}

void PromotionStore::accept(const std::shared_ptr<Refresh>& run)
{
    const QByteArray& document = run->document.body;
    const QByteArray& signature = run->signature.body;
    if (!verify(run->verifier, document, signature)) {
        log(QStringLiteral("promotions.rejected bad signature"));
        return;
    }
    const auto config = PromotionConfig::decode(document);
    if (!config)
        return;
    if (compareVersions(config->version, defaults().string(versionKey).value_or(QStringLiteral("0"))) != 1)
        return;
    QList<PromotionItem> supported = supportedItems(config->items);
    if (supported.isEmpty())
        return;
    if (!QDir().mkpath(QFileInfo(cachePath_).absolutePath()))
        return;
    // The signature follows the document: a copy whose signature is stale or missing is not used.
    if (!AtomicWriter::write(cachePath_, document) || !AtomicWriter::write(cachedSignaturePath(), signature))
        return;
    items_ = std::move(supported);
    defaults().set(versionKey, config->version);
    emit itemsChanged();
}

void PromotionStore::dismiss(const QString& id)
{
    dismissedIDs_.insert(id);
    emit dismissedIDsChanged();
    QStringList stored(dismissedIDs_.begin(), dismissedIDs_.end());
    stored.sort();
    defaults().set(dismissedIDsKey, stored);
}

void PromotionStore::sendEvent(const QString& event, const PromotionItem& item, const QString& placement)
{
    if (!isTelemetryEnabled(config_.telemetry.defaultsStore()))
        return;
    const QHash<QString, QString> properties{{QStringLiteral("id"), item.id}, {QStringLiteral("placement"), placement}};
    if (config_.sendEvent)
        config_.sendEvent(event, properties);
    else
        trackEvent(event, properties, config_.telemetry);
}

void PromotionStore::recordImpression(const PromotionItem& item, const QString& placement)
{
    sendEvent(QStringLiteral("promo.impression"), item, placement);
}

bool PromotionStore::recordClick(const PromotionItem& item, const QString& placement)
{
    sendEvent(QStringLiteral("promo.click"), item, placement);
    const std::optional<QUrl> url = campaignURL(item.url, placement);
    // Only web links open; a document cannot make the desktop run a script or open a local file.
    if (!url || !Launcher::accepts(*url))
        return true;
    return (config_.launcher ? *config_.launcher : Launcher::system()).openUrl(*url);
}

std::optional<QUrl> PromotionStore::campaignURL(const QString& link, const QString& placement)
{
    QUrl url(link, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    // The link's own query stays exactly as written, the campaign items after it.
    const QString existing = url.query(QUrl::FullyEncoded);
    const QString campaign = QStringLiteral("utm_source=pendrake&utm_medium=app&utm_campaign=") +
                             QString::fromLatin1(QUrl::toPercentEncoding(placement));
    url.setQuery(existing.isEmpty() ? campaign : existing + u'&' + campaign, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

}  // namespace tarnwick
