#include "app/AboutView.h"

#include "BuildConfig.h"
#include "app/LinkButton.h"
#include "core/LanguageStore.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

// A centred line of the kit's plain text under the name; its colour comes with the palette (restyle).
QLabel* secondaryLine(QLabel* label, const QString& name)
{
    label->setObjectName(name);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

QString AboutView::versionText(const QString& version, const QString& build, const LanguageStore& languages)
{
    const auto& texts = languages.bundle();
    if (!build.isEmpty())
        return formatLocalized(texts.text(QStringLiteral("about.versionBuild")), {version, build});
    return formatLocalized(texts.text(QStringLiteral("about.version")), {version});
}

QString AboutView::buildStamp(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.read(4096);  // a stamp is one short line
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text.trimmed();
}

QUrl AboutView::websiteURL(const QString& webHost, const QString& effectiveLanguage)
{
    QUrl url(webHost.isEmpty() ? QStringLiteral(TARNWICK_WEB_HOST) : webHost);
    url.setPath(u'/' + LanguageStore::siteLanguage(effectiveLanguage) + QStringLiteral("/cleanup"));
    return url;
}

AboutView::AboutView(LanguageStore& languages, QWidget* parent, Settings settings)
    : QWidget(parent), languages_(languages), settings_(std::move(settings))
{
    setObjectName(QStringLiteral("about.view"));
    // The legal sheet goes over whichever window shows this view.
    legal_ = std::make_unique<LegalSheetPresenter>(languages_, this, settings_.legalRoot);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("about.icon"));
    icon_->setFixedSize(64, 64);
    column->addWidget(icon_, 0, Qt::AlignHCenter);

    name_ = new QLabel(this);
    name_->setObjectName(QStringLiteral("about.name"));
    name_->setFont(Theme::font(Theme::TextStyle::headline));
    name_->setAlignment(Qt::AlignCenter);
    column->addWidget(name_);

    version_ = secondaryLine(Kit::label(QString(), Theme::TextStyle::subheadline, QFont::Normal, this),
                             QStringLiteral("about.version"));
    column->addWidget(version_);

    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(Theme::font(Theme::TextStyle::caption).pixelSize());
    stamp_ = secondaryLine(Kit::label(QString(), Theme::TextStyle::caption, QFont::Normal, this),
                           QStringLiteral("about.stamp"));
    stamp_->setFont(mono);
    stamp_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(stamp_);

    const QFont caption = Theme::font(Theme::TextStyle::caption);
    free_ = secondaryLine(Kit::label(QString(), Theme::TextStyle::caption, QFont::Normal, this),
                          QStringLiteral("about.free"));
    free_->setWordWrap(true);
    column->addWidget(free_);

    website_ = new LinkButton(this);
    website_->setObjectName(QStringLiteral("about.website"));
    website_->setFont(caption);
    connect(website_, &QAbstractButton::clicked, this,
            [this] { launcher().openUrl(websiteURL(settings_.webHost, languages_.effectiveLanguage())); });
    column->addWidget(website_, 0, Qt::AlignHCenter);

    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    privacy_ = new LinkButton(this);
    privacy_->setObjectName(QStringLiteral("about.privacy"));
    terms_ = new LinkButton(this);
    terms_->setObjectName(QStringLiteral("about.terms"));
    help_ = new LinkButton(this);
    help_->setObjectName(QStringLiteral("about.help"));
    row->addStretch(1);
    for (LinkButton* link : {privacy_, terms_, help_}) {
        link->setFont(caption);
        row->addWidget(link, 0, Qt::AlignVCenter);
    }
    row->addStretch(1);
    column->addLayout(row);
    connect(privacy_, &QAbstractButton::clicked, this, [this] { legal_->present(LegalDocument::privacy); });
    connect(terms_, &QAbstractButton::clicked, this, [this] { legal_->present(LegalDocument::terms); });
    connect(help_, &QAbstractButton::clicked, this, [this] { launcher().openUrl(Launcher::supportMailLink()); });

    connect(&languages_, &LanguageStore::tokenChanged, this, &AboutView::rebuild);
    rebuild();
    restyle();
}

void AboutView::restyle()
{
    // Until the application has an icon of its own, the welcome sheet's symbol stands in for it.
    const QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull())
        Symbols::setSymbol(icon_, QStringLiteral("trash.slash.circle.fill"), 64, Theme::brandAccent(this));
    else
        icon_->setPixmap(appIcon.pixmap(64, 64));
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, Theme::secondary(palette()));
    for (QLabel* label : {version_, stamp_, free_})
        label->setPalette(secondary);
}

void AboutView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        restyle();
}

Launcher& AboutView::launcher() const
{
    return settings_.launcher ? *settings_.launcher : Launcher::system();
}

void AboutView::rebuild()
{
    const auto& texts = languages_.bundle();
    name_->setText(texts.text(QStringLiteral("app.name")));
    const QString version = settings_.version.isEmpty() ? QStringLiteral(TARNWICK_VERSION) : settings_.version;
    version_->setText(
        versionText(version, settings_.build.value_or(QStringLiteral(TARNWICK_BUILD_NUMBER)), languages_));
    const QString stamp = buildStamp(settings_.buildStampPath);
    stamp_->setText(stamp);
    stamp_->setVisible(!stamp.isEmpty());
    free_->setText(texts.text(QStringLiteral("about.free")));
    website_->setText(texts.text(QStringLiteral("settings.website")));
    privacy_->setText(texts.text(QStringLiteral("legal.privacy")));
    terms_->setText(texts.text(QStringLiteral("legal.terms")));
    help_->setText(texts.text(QStringLiteral("about.help")));
    for (LinkButton* link : {website_, privacy_, terms_, help_})
        link->updateGeometry();
}

AboutWindowSlot::AboutWindowSlot(LanguageStore& languages, AboutView::Settings settings)
    : languages_(languages), settings_(std::move(settings))
{
}

AboutWindowSlot::~AboutWindowSlot()
{
    delete window_.data();
}

QWidget* AboutWindowSlot::open()
{
    if (window_) {
        window_->show();
        window_->raise();
        window_->activateWindow();
        return window_;
    }
    auto* window = new QWidget(nullptr, Qt::Window);
    window->setObjectName(QStringLiteral("about"));
    window->setAttribute(Qt::WA_DeleteOnClose);
    Kit::closesOnKeys(window);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* view = new AboutView(languages_, window, settings_);
    view->setFixedWidth(width);
    layout->addWidget(view);
    const auto retitle = [this, window] {
        const auto& texts = languages_.bundle();
        window->setWindowTitle(
            formatLocalized(texts.text(QStringLiteral("menu.app.about")), {texts.text(QStringLiteral("app.name"))}));
    };
    retitle();
    QObject::connect(&languages_, &LanguageStore::tokenChanged, window, retitle);
    window->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window_ = window;
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace tarnwick
