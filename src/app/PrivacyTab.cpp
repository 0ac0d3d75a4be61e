/*
 * Builds two settings tabs: one for telemetry consent, clearing the history and opening the legal
 * documents, and one that wraps the about view. The privacy tab keeps a reference to the services
 * and looks them up again when a control is used, so they must outlive the tab. Its texts and
 * colours are read once, in the constructor. Clearing runs through a confirmation that does not
 * block, and its outcome comes back to the tab as a failure line shown or hidden.
 */
#include "app/PrivacyTab.h"

#include "app/LegalDocumentView.h"
#include "core/LanguageStore.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "history/HistoryStore.h"
#include "promotions/Telemetry.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace tarnwick {

PrivacyTab::PrivacyTab(const SettingsServices& services, QWidget* parent)
    : SettingsForm(parent), services_(services),
      legal_(std::make_unique<LegalSheetPresenter>(services.languageStore(), this, services.legalRoot))
{
    setObjectName(QStringLiteral("settings.privacyTab"));
    LanguageStore& languages = services_.languageStore();
    (void)languages.token();
    const auto& texts = languages.bundle();
    const auto text = [&](const char* key) { return texts.text(QString::fromLatin1(key)); };

    QVBoxLayout* consent = addSection();
    auto* telemetry = new QCheckBox(text("settings.telemetry"), this);
    telemetry->setObjectName(QStringLiteral("settings.telemetry"));
    // The stored choice is set before the signal is connected, so that opening the tab does not
    // write the consent again.
    telemetry->setChecked(isTelemetryEnabled(services_.defaultsStore()));
    connect(telemetry, &QCheckBox::toggled, this,
            [this](bool on) { setTelemetryOptIn(on, services_.defaultsStore(), services_.secretStore()); });
    consent->addWidget(telemetry);
    consent->addWidget(caption(text("settings.telemetryDesc"), this));

    QVBoxLayout* history = addSection(text("history.title"), QStringLiteral("chart.line.uptrend.xyaxis"));
    history->addWidget(caption(text("history.privacy.description"), this));
    auto* clear = new QPushButton(text("history.clear"), this);
    clear->setObjectName(QStringLiteral("history.clear"));
    QPalette destructive = clear->palette();
    destructive.setColor(QPalette::ButtonText, Theme::destructiveText(Theme::colorScheme(this)));
    clear->setPalette(destructive);
    connect(clear, &QPushButton::clicked, this, &PrivacyTab::askToClear);
    history->addWidget(clear, 0, Qt::AlignLeading);
    // Created hidden; the handler in askToClear() shows it after a failed clear and hides it after
    // a successful one.
    resetFailed_ = caption(text("history.reset.failed"), this, Theme::red(Theme::colorScheme(this)));
    resetFailed_->setObjectName(QStringLiteral("history.reset.failed"));
    resetFailed_->hide();
    history->addWidget(resetFailed_);

    QVBoxLayout* legal = addSection(text("settings.legal"));
    // Each key serves as both the row's text key and its object name.
    const std::pair<LegalDocument, const char*> documents[] = {{LegalDocument::privacy, "legal.privacy"},
                                                               {LegalDocument::terms, "legal.terms"}};
    for (const auto& [document, key] : documents) {
        auto* row = new QPushButton(this);
        row->setObjectName(QString::fromLatin1(key));
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(4, 2, 4, 2);
        auto* title = new QLabel(text(key), row);
        // Mouse events pass through both labels to the button, which makes the whole row one click
        // target.
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* chevron = new QLabel(row);
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        Symbols::setSymbol(chevron, QStringLiteral("chevron.right"), 12, Theme::secondary(palette()));
        line->addWidget(title, 1);
        line->addWidget(chevron);
        // A push button takes its size hint from its own text, empty here, and not from the layout
        // inside it. A title 16 high gives a row of 24.
        row->setMinimumHeight(title->sizeHint().height() + 8);
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The document is captured by value, since the array ends with the constructor.
        connect(row, &QPushButton::clicked, this, [this, document] { legal_->present(document); });
        legal->addWidget(row);
    }
}

// Defined here because the header only forward-declares LegalSheetPresenter, and unique_ptr needs
// the complete type to delete it.
PrivacyTab::~PrivacyTab() = default;

void PrivacyTab::askToClear()
{
    // Allows one alert at a time. The alert deletes itself on close, which resets this QPointer to
    // null and lets the next click through.
    if (clearAlert_)
        return;
    const auto& texts = services_.languageStore().bundle();
    const QString title = texts.text(QStringLiteral("history.clear.title"));
    auto* alert = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    alert->setInformativeText(texts.text(QStringLiteral("history.clear.message")));
    alert->setObjectName(QStringLiteral("history.clear.alert"));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setTextFormat(Qt::PlainText);
    QPushButton* cancel = alert->addButton(texts.text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("common.cancel"));
    QPushButton* confirm =
        alert->addButton(texts.text(QStringLiteral("history.clear.confirm")), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("history.clear.confirm"));
    // Cancel answers both Enter and Escape, so clearing takes a deliberate choice of the other
    // button.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    connect(confirm, &QPushButton::clicked, this, [this] {
        // A missing history service counts as a failure, so the user is not left believing that
        // something was cleared.
        const bool cleared = services_.history && services_.history->clearAll();
        resetFailed_->setVisible(!cleared);
        adjustSize();
    });
    clearAlert_ = alert;
    // open() returns at once, so the work is done in the handler above and not after this call.
    alert->open();
}

AboutTab::AboutTab(const SettingsServices& services, QWidget* parent) : SettingsForm(parent)
{
    setObjectName(QStringLiteral("settings.aboutTab"));
    // Works on a copy and fills only the fields still at their defaults, so values set in
    // services.about win. A version left empty there, for example, takes services.version.
    AboutView::Settings settings = services.about;
    if (settings.legalRoot == kDefaultLegalRoot)
        settings.legalRoot = services.legalRoot;
    if (settings.version.isEmpty())
        settings.version = services.version;
    if (!settings.build)
        settings.build = services.build;
    view_ = new AboutView(services.languageStore(), this, settings);
    addSection()->addWidget(view_);
}

}  // namespace tarnwick
