#pragma once
#include "app/AppcastFeed.h"
#include "platform/net/HttpsFetch.h"

#include <QDateTime>
#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
class QNetworkAccessManager;

namespace tarnwick {

class Defaults;
class LanguageStore;
class Launcher;

// Picks the feed by the interface language, asked anew before every request: the Chinese feed for any
// "zh" language, else nothing, which means the default feed.
class AppcastLanguageDelegate {
public:
    // null: the shared language store
    explicit AppcastLanguageDelegate(const LanguageStore* language = nullptr, QUrl webHost = {});
    std::optional<QString> feedURLString() const;

private:
    const LanguageStore* language_;
    QUrl webHost_;
};

// Tells the user about a newer release and opens its page; it never downloads or runs anything.
// Lives on the main thread.
class UpdateController : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        enum class Kind { upToDate, available, failed };
        Kind kind = Kind::upToDate;
        AppcastItem item;  // available: the newest newer release
        QString reason;    // failed: why, for the user
    };

    // Runs `action` once after `delay`; the default is a single-shot timer on the controller.
    using Scheduler = std::function<void(std::chrono::milliseconds delay, std::function<void()> action)>;

    // Everything the controller reaches outside itself; the defaults are the production ones.
    struct Configuration {
        QUrl defaultFeed;  // empty: the compiled-in feed
        QUrl webHost;      // empty: the compiled-in vendor host
        QSslConfiguration sslConfiguration = QSslConfiguration::defaultConfiguration();
        Defaults* defaults = nullptr;             // null: the standard defaults
        Launcher* launcher = nullptr;             // null: the desktop's
        const LanguageStore* language = nullptr;  // null: the shared store
        QString appVersion;                       // empty: this build's version
        std::function<QDateTime()> now;           // null: the current time
        Scheduler schedule;
        std::chrono::milliseconds transferLimit{60000};  // whole transfer
    };

    static constexpr qsizetype maxFeedSize = 1 << 20;
    static constexpr std::chrono::seconds firstCheckDelay{60};
    static constexpr std::chrono::seconds checkInterval{86400};
    inline static const QString automaticChecksKey = QStringLiteral("updates.automaticChecks");
    inline static const QString lastCheckKey = QStringLiteral("updates.lastCheckAt");

    UpdateController();
    explicit UpdateController(Configuration configuration, QObject* parent = nullptr);
    ~UpdateController() override;

    // The process-wide controller, made on first use; the shell touches it once at start-up.
    static UpdateController& sharedUpdaterController();

    // Starts the scheduled checks (once; later calls do nothing).
    void start();

    // The user asked: one check, its outcome in the "update.dialog" dialog. A call while a check runs
    // joins it, and its outcome shows once.
    void checkForUpdates();
    // One check without a dialog; a call while one runs joins it.
    QFuture<Outcome> check();

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);

    // The feed the next request goes to.
    QUrl feedURL() const;
    // The dialog of the last outcome while it is open.
    QDialog* dialog() const { return dialog_; }

signals:
    void checkFinished(const tarnwick::UpdateController::Outcome& outcome);

private:
    void scheduleNext(std::chrono::milliseconds delay);
    void scheduledCheck();
    void finish(const Outcome& outcome);
    void showDialog(const Outcome& outcome);
    Defaults& defaults() const;
    const LanguageStore& language() const;
    QDateTime now() const;

    Configuration config_;
    AppcastLanguageDelegate delegate_;
    QNetworkAccessManager* session_;
    OneAtATime<Outcome> check_;
    bool showsOutcome_ = false;    // a user asked: the dialog shows whatever comes out
    bool showsAvailable_ = false;  // a scheduled check: the dialog shows only a newer release
    QPointer<QDialog> dialog_;
    bool started_ = false;
};

}  // namespace tarnwick
