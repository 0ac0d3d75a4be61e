#pragma once
#include "promotions/PromotionConfig.h"
#include "promotions/Telemetry.h"

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QSet>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace tarnwick {

class Defaults;
class Launcher;
class PlatformInfo;

// The promotion cards' configuration: the best local copy at creation (the signed cache or the shipped
// baseline), refreshed from the vendor's web host, with the user's dismissals. Lives on the GUI thread.
class PromotionStore : public QObject {
    Q_OBJECT
public:
    using Verify = std::function<bool(const QByteArray& document, const QString& signature)>;
    using EventSender = std::function<void(const QString& event, const QHash<QString, QString>& properties)>;
    using LogSink = std::function<void(const QString& category, const QString& message)>;

    struct Configuration {
        QUrl webHost;  // empty: the compiled-in vendor host
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
        std::optional<PromotionConfig> baseline;  // none: read from baselinePath
        QString baselinePath = QStringLiteral(":/baseline-promotions.json");
        QString cachePath;                               // empty: defaultCacheURL()
        Defaults* defaults = nullptr;                    // null: the standard defaults
        const PlatformInfo* platform = nullptr;          // null: the running system
        Launcher* launcher = nullptr;                    // null: the desktop
        Verify verifySignature;                          // null: Ed25519 under the built-in key
        TelemetryConfiguration telemetry;                // where events go; its defaults hold the consent
        EventSender sendEvent;                           // null: trackEvent with `telemetry`
        LogSink log;                                     // null: the operation log
        std::chrono::milliseconds transferLimit{60000};  // whole transfer, each download
    };

    static constexpr qsizetype maxDocumentSize = 1 << 20;
    static constexpr qsizetype maxSignatureSize = 4096;
    inline static const QString versionKey = QStringLiteral("promotions.version");
    inline static const QString dismissedIDsKey = QStringLiteral("promotions.dismissedIDs");

    PromotionStore();
    explicit PromotionStore(Configuration configuration, QObject* parent = nullptr);
    ~PromotionStore() override;

    const QList<PromotionItem>& items() const { return items_; }
    const QSet<QString>& dismissedIDs() const { return dismissedIDs_; }
    QList<PromotionItem> visibleItems() const;
    QString cachePath() const { return cachePath_; }
    // The signature accepted with the cached document, kept beside it.
    QString cachedSignaturePath() const;
    QUrl promotionsBaseURL() const { return baseURL_; }

    // Fetches document and signature; a verified, strictly newer document with items for this system is
    // cached and used. The future ends when the refresh has.
    QFuture<void> refresh(Verify verifySignature);
    QFuture<void> refresh();

    void dismiss(const QString& id);
    void recordImpression(const PromotionItem& item, const QString& placement);
    // Reports the click and opens the item's link. False when there was a link and the desktop opened nothing.
    bool recordClick(const PromotionItem& item, const QString& placement);

    // The items this system may show, in order.
    QList<PromotionItem> supportedItems(const QList<PromotionItem>& items) const;
    static QString defaultCacheURL();
    // The link of a click: the item's link with the three campaign items appended; none when unparsable.
    static std::optional<QUrl> campaignURL(const QString& link, const QString& placement);

signals:
    void itemsChanged();
    void dismissedIDsChanged();

private:
    struct Download;
    struct Refresh;
    void finishRefresh(const std::shared_ptr<Refresh>& run);
    void accept(const std::shared_ptr<Refresh>& run);
    void sendEvent(const QString& event, const PromotionItem& item, const QString& placement);
    bool verify(const Verify& verifier, const QByteArray& document, const QByteArray& signature) const;
    void log(const QString& message);
    Defaults& defaults() const;

    Configuration config_;
    QNetworkAccessManager* session_;
    QUrl baseURL_;
    QString cachePath_;
    QList<PromotionItem> items_;
    QSet<QString> dismissedIDs_;
};

}  // namespace tarnwick
