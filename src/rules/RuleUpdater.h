#pragma once
#include "rules/CleanupRuleSet.h"
#include "rules/RuleStore.h"
#include "rules/RulesManifest.h"
#include "platform/net/HttpsFetch.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

class QNetworkAccessManager;

namespace tarnwick {

class PlatformInfo;

// Keeps the installed rule set current from the signed manifest on the vendor's web host. Lives on the
// main thread; a check gives way only while it waits for its two requests.
class RuleUpdater : public QObject {
    Q_OBJECT
public:
    struct State {
        enum class Kind { idle, checking, upToDate, updated, failed };
        Kind kind = Kind::idle;
        // The version (upToDate, updated), or the key of the failure's text (failed): shown in the language of
        // the moment it is shown, not of the moment the check failed.
        QString text;
        // What made a check fail where the network did, in the platform's words (failed only).
        QString reason;

        static State idle() { return {}; }
        static State checking() { return {Kind::checking, {}, {}}; }
        static State upToDate(const QString& version) { return {Kind::upToDate, version, {}}; }
        static State updated(const QString& version) { return {Kind::updated, version, {}}; }
        static State failed(const QString& key, const QString& reason = {}) { return {Kind::failed, key, reason}; }
        bool operator==(const State&) const = default;
    };

    // Why no manifest came: what a caller tells apart, and the words the log shows.
    struct ManifestError {
        enum class Code {
            notHttps,     // the manifest's address is not HTTPS, so nothing is asked
            tooLarge,     // more than maxManifestSize arrived
            unreachable,  // the transport failed, or the server answered other than 200
            malformed,    // the manifest is no manifest: `text` names the key
        };
        Code code = Code::malformed;
        QString text;
        bool operator==(const ManifestError&) const = default;
    };

    using Clock = std::function<QDateTime()>;
    using Verify = std::function<bool(const QByteArray&, const QString&)>;
    using Install = std::function<std::expected<CleanupRuleSet, RuleSetError>(const QByteArray&, const QString&)>;

    // Everything the updater reaches outside itself; the defaults are the production ones.
    struct Configuration {
        QUrl webHost;  // empty: the compiled-in vendor host
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
        RuleStore::Context store;                            // rules folder, defaults, public key, log sink
        const PlatformInfo* platform = nullptr;              // null: the running system
        QString appVersion;                                  // empty: this build's version
        std::optional<QString> activeVersion;                // none: of the installed rule set, else the baseline
        Verify verifySignature;                              // null: Ed25519 with the store's key
        Install installRules;                                // null: RuleStore::install
        Clock now;                                           // null: the current time
        std::chrono::milliseconds manifestTimeout{20000};    // without any data arriving
        std::chrono::milliseconds transferLimit{60000};      // whole transfer, each request
    };

    static constexpr qint64 checkInterval = 21600;
    static constexpr qsizetype maxManifestSize = 1 << 20;
    inline static const QString lastCheckKey = QStringLiteral("rules.lastCheckAt");
    inline static const QString stableIDKey = QStringLiteral("rules.stableID");

    RuleUpdater();
    explicit RuleUpdater(Configuration configuration, QObject* parent = nullptr);
    ~RuleUpdater() override;

    State state() const { return state_; }
    QString activeVersion() const { return activeVersion_; }
    QUrl rulesManifestURL() const { return manifestURL_; }
    QUrl rulesBaseURL() const { return baseURL_; }

    // Runs a check when the last completed one is at least `checkInterval` seconds old.
    QFuture<State> checkIfDue();
    // Runs one check; a call while one runs joins it and gets its state.
    QFuture<State> checkNow();
    // The manifest alone, without acting on it.
    QFuture<std::expected<RulesManifest, ManifestError>> fetchManifest();
    // Whether the manifest offers a newer rule set meant for this client, helper, region and rollout bucket.
    bool shouldUpdate(const RulesManifest& manifest);
    // This install's place in a staged rollout, 0 to 99, from an identifier made once and kept.
    int rolloutBucket();

signals:
    void stateChanged(const tarnwick::RuleUpdater::State& state);
    void activeVersionChanged(const QString& version);

private:
    using ManifestHandler = std::function<void(std::expected<RulesManifest, ManifestError>)>;

    void requestManifest(ManifestHandler done);
    void onManifest(std::expected<RulesManifest, ManifestError> manifest);
    void onRuleFile(const RulesManifest& manifest, const HttpsAnswer& answer);
    void fail(const QString& key, const QString& logLine = {}, const QString& reason = {});
    void finish(const State& state);
    void setState(const State& state);
    void log(const QString& message);
    Defaults& defaults();
    QDateTime now() const;

    Configuration config_;
    QNetworkAccessManager* session_;
    QUrl manifestURL_;
    QUrl baseURL_;
    State state_;
    QString activeVersion_;
    OneAtATime<State> check_;
};

}  // namespace tarnwick
