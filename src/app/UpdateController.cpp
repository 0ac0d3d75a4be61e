/*
 * Checks an update feed over HTTPS, either on a timer or when the user asks, and reports the
 * outcome through a future, a signal and sometimes a dialog. Callers that arrive during a check
 * join it instead of starting a second one. Two flags record who is waiting: a user's request
 * shows any outcome, a scheduled check shows just an available update. Both are cleared when a
 * check starts, so callers set them after check() returns. The feed is parsed on a worker, and the
 * result comes back to this object before anything is stored or shown.
 */
#include "app/UpdateController.h"

#include "BuildConfig.h"
#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "platform/system/Workers.h"

#include <QCoreApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tarnwick {

AppcastLanguageDelegate::AppcastLanguageDelegate(const LanguageStore* language, QUrl webHost)
    : language_(language), webHost_(std::move(webHost))
{
}

// A language code beginning with "zh" selects the Chinese feed; for others the empty result makes
// feedURL use the default. The path starts with a slash, so the host is expected without one at
// its end.
std::optional<QString> AppcastLanguageDelegate::feedURLString() const
{
    const LanguageStore& store = language_ ? *language_ : LanguageStore::shared();
    if (!store.effectiveLanguage().startsWith(u"zh"))
        return std::nullopt;
    const QString host = webHost_.isEmpty() ? QStringLiteral(TARNWICK_WEB_HOST) : webHost_.toString();
    return host + QStringLiteral("/cleanup/appcast-zh.xml");
}

UpdateController::UpdateController() : UpdateController(Configuration{}) {}

// Members are initialised in the order of their declaration, so config_ has to stay declared ahead
// of delegate_, which is built from it.
UpdateController::UpdateController(Configuration configuration, QObject* parent)
    : QObject(parent), config_(std::move(configuration)), delegate_(config_.language, config_.webHost),
      session_(new QNetworkAccessManager(this))
{
    if (config_.defaultFeed.isEmpty())
        config_.defaultFeed = QUrl(QStringLiteral(TARNWICK_UPDATE_FEED));
    if (config_.appVersion.isEmpty())
        config_.appVersion = QStringLiteral(TARNWICK_VERSION);
}

UpdateController::~UpdateController()
{
    // Whoever still waits on the future gets a failed outcome instead of waiting for a check that
    // can no longer end.
    check_.finish(Outcome{Outcome::Kind::failed, {}, QStringLiteral("the check was stopped")});
    // The dialog has no parent, so it is deleted here; its button handler uses this controller and
    // must not outlive it. The pointer is null when the user has already closed it.
    delete dialog_.data();
}

UpdateController& UpdateController::sharedUpdaterController()
{
    // Owned by the application object, so it goes before Qt does.
    static QPointer<UpdateController> shared;
    // The pointer clears itself when the application object deletes the controller. The
    // application object must exist before the first call, or the controller gets no owner.
    if (!shared)
        shared = new UpdateController(Configuration{}, QCoreApplication::instance());
    return *shared;
}

Defaults& UpdateController::defaults() const
{
    return config_.defaults ? *config_.defaults : Defaults::standard();
}

const LanguageStore& UpdateController::language() const
{
    return config_.language ? *config_.language : LanguageStore::shared();
}

QDateTime UpdateController::now() const
{
    return config_.now ? config_.now() : QDateTime::currentDateTimeUtc();
}

QUrl UpdateController::feedURL() const
{
    // Asked anew at each call, so a language change applies from the next check on.
    const std::optional<QString> chosen = delegate_.feedURLString();
    return chosen ? QUrl(*chosen) : config_.defaultFeed;
}

bool UpdateController::automaticallyChecksForUpdates() const
{
    // A setting that was never stored counts as on; only a stored false turns the checks off.
    return !defaults().contains(automaticChecksKey) || defaults().boolValue(automaticChecksKey);
}

void UpdateController::setAutomaticallyChecksForUpdates(bool on)
{
    defaults().set(automaticChecksKey, on);
}

void UpdateController::start()
{
    if (started_)
        return;
    started_ = true;
    scheduleNext(firstCheckDelay);
}

void UpdateController::scheduleNext(std::chrono::milliseconds delay)
{
    // config_.schedule may keep the action longer than this object lives, so the action watches
    // the controller instead of relying on it.
    auto action = [self = QPointer<UpdateController>(this)] {
        if (self)
            self->scheduledCheck();
    };
    if (config_.schedule)
        config_.schedule(delay, action);
    else
        QTimer::singleShot(delay, this, action);
}

void UpdateController::scheduledCheck()
{
    using namespace std::chrono;
    const std::optional<QDateTime> last = defaults().date(lastCheckKey);
    // A missing or invalid date counts as a full interval, so the check is due at once.
    const qint64 age = last && last->isValid() ? last->secsTo(now()) : checkInterval.count();
    // With an interval of 86400 s and a last check 3600 s ago, the next try comes in 82800 s. A
    // negative age, from a clock set back, counts as due; otherwise the wait could grow far beyond
    // one interval.
    if (age < checkInterval.count() && age >= 0) {
        scheduleNext(seconds(checkInterval.count() - age));
        return;
    }
    if (automaticallyChecksForUpdates()) {
        check();
        // Set after check(), which clears the flag when it starts a new check. If a check was
        // already running, this adds the wish to it.
        showsAvailable_ = true;
    }
    // Scheduled even with automatic checks off, so turning them on takes effect at a later round
    // without a restart.
    scheduleNext(checkInterval);
}

void UpdateController::checkForUpdates()
{
    check();
    // Joining a running scheduled check is enough: its outcome, even a failure, is then shown to
    // the user.
    showsOutcome_ = true;
}

namespace {

// A parse result as a future carries it (futures want default-constructible results).
struct Parsed {
    std::expected<QList<AppcastItem>, QString> items = std::unexpected(QString());
};

QString statusReason(int status)
{
    return QStringLiteral("the server answered %1").arg(status);
}

}  // namespace

QFuture<UpdateController::Outcome> UpdateController::check()
{
    bool started = false;
    QFuture<Outcome> future = check_.join(&started);  // later callers share the running check's outcome
    if (!started)
        return future;
    showsOutcome_ = showsAvailable_ = false;

    const QUrl feed = feedURL();
    if (feed.scheme() != u"https" || feed.host().isEmpty()) {
        // Posted instead of finished here, so the caller can set its flag before finish() reads
        // it.
        QTimer::singleShot(0, this, [this] {
            finish(Outcome{Outcome::Kind::failed, {}, QStringLiteral("the feed is not an HTTPS address")});
        });
        return future;
    }
    const QNetworkRequest request = freshHttpsRequest(feed, config_.sslConfiguration, config_.transferLimit);
    httpsGet(*session_, request, maxFeedSize, config_.transferLimit, this, [this, feed](const HttpsAnswer& answer) {
        // Tested first, so the size is given as the reason whatever error the answer also carries.
        if (answer.overLimit)
            return finish(Outcome{
                Outcome::Kind::failed, {}, QStringLiteral("the feed is larger than %1 bytes").arg(maxFeedSize)});
        // An HTTP error falls through to the status test: a 404 reads "the server answered 404",
        // while a failed connection without a status keeps the network's own words.
        if (answer.error != QNetworkReply::NoError && !(answer.status && *answer.status >= 400))
            return finish(Outcome{Outcome::Kind::failed, {}, answer.errorString});
        if (answer.status != 200)
            return finish(Outcome{Outcome::Kind::failed, {}, statusReason(answer.status.value_or(0))});
        // Parsed on a worker: whatever the feed holds, the window never waits for it.
        auto parsing =
            Workers::compute([document = answer.body, feed] { return Parsed{Appcast::parse(document, feed)}; });
        whenReady(parsing, this, [this](const Parsed& parsed) {
            const auto& items = parsed.items;
            if (!items)
                return finish(Outcome{Outcome::Kind::failed, {}, items.error()});
            // Stored once the feed has been parsed. A failed check leaves the old date, so the
            // next start can try again without waiting out the interval.
            defaults().set(lastCheckKey, now());
            if (auto newer = Appcast::newestNewer(*items, config_.appVersion))
                return finish(Outcome{Outcome::Kind::available, *newer, {}});
            finish(Outcome{Outcome::Kind::upToDate, {}, {}});
        });
    });
    return future;
}

void UpdateController::finish(const Outcome& outcome)
{
    // An answer that arrives after the check has ended is dropped, so an outcome is not reported
    // twice.
    if (!check_.running())
        return;
    if (showsOutcome_ || (showsAvailable_ && outcome.kind == Outcome::Kind::available))
        showDialog(outcome);
    check_.finish(outcome);
    emit checkFinished(outcome);
}

void UpdateController::showDialog(const Outcome& outcome)
{
    // At most one dialog is open; a newer outcome replaces the one still showing.
    delete dialog_.data();
    const LanguageStore::Table& texts = language().bundle();
    auto* dialog = new QDialog;
    dialog->setObjectName(QStringLiteral("update.dialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(language().appDisplayName());

    QString message;
    switch (outcome.kind) {
    case Outcome::Kind::upToDate:
        message = formatLocalized(texts.text(QStringLiteral("update.app.upToDate")), {config_.appVersion});
        break;
    case Outcome::Kind::available:
        message = formatLocalized(texts.text(QStringLiteral("update.app.available")),
                                  {outcome.item.shortVersion, config_.appVersion});
        break;
    case Outcome::Kind::failed:
        // A reason that OutsideWords recognises is shown in its wording, others as they came.
        message = formatLocalized(texts.text(QStringLiteral("update.app.failed")),
                                  {OutsideWords::known(outcome.reason, texts).value_or(outcome.reason)});
        break;
    }
    auto* label = new QLabel(message);
    label->setObjectName(QStringLiteral("update.message"));
    label->setWordWrap(true);
    // The version and the reason can come from the feed or the network, so markup in them is shown
    // as text and not rendered.
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(320);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = new QPushButton(texts.text(QStringLiteral("common.close")));
    close->setObjectName(QStringLiteral("update.close"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    buttons->addWidget(close);
    if (outcome.kind == Outcome::Kind::available) {
        auto* open = new QPushButton(texts.text(QStringLiteral("update.app.openPage")));
        open->setObjectName(QStringLiteral("update.openPage"));
        open->setDefault(true);
        // Copied, because `outcome` is a reference that may be gone by the time the button is
        // clicked.
        const QUrl link = outcome.item.link;
        connect(open, &QPushButton::clicked, dialog, [this, dialog, link] {
            (config_.launcher ? *config_.launcher : Launcher::system()).openUrl(link);
            dialog->close();
        });
        buttons->addWidget(open);
    } else {
        // Without a page to open, Enter closes the dialog.
        close->setDefault(true);
    }

    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(16);
    layout->addWidget(label);
    layout->addLayout(buttons);
    dialog_ = dialog;
    dialog->show();
}

}  // namespace tarnwick
