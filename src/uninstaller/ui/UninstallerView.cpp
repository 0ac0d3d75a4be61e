#include "uninstaller/ui/UninstallerView.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/LazyColumn.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WrappingLabel.h"
#include "platform/Format.h"
#include "platform/Launcher.h"
#include "scan/SizeAccountant.h"
#include "uninstaller/ui/AppIcon.h"
#include "platform/SystemPackages.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace tarnwick {

using TS = Theme::TextStyle;
using Phase = UninstallStore::Phase;

namespace {

const QString emDash = QStringLiteral("\u2014");

constexpr int appRowHeight = 46;
constexpr int lineHeight = 34;
constexpr int sectionHeaderHeight = 22;
constexpr int loadingRowHeight = 16;
constexpr int statusTextWidth = 460;

// Only the GUI thread reads or replaces it.
struct RelativeDateCache {
    std::optional<QString> language;
    std::unique_ptr<icu::DateFormat> format;
    int builds = 0;
};

RelativeDateCache& relativeDateCache()
{
    static RelativeDateCache cache;
    return cache;
}

QString fromIcu(const icu::UnicodeString& text)
{
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

QColor secondaryColour(const QWidget* widget) { return Theme::secondary(widget->palette()); }

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    widget->setPalette(palette);
}

QLabel* plainLabel(const QString& text, TS style, QWidget* parent, QFont::Weight weight = QFont::Normal)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style, weight));
    return label;
}

QLabel* secondaryLabel(const QString& text, TS style, QWidget* parent)
{
    QLabel* label = plainLabel(text, style, parent);
    setTextColour(label, secondaryColour(parent));
    return label;
}

// A version comes raw from the bundle's property list: kept to one short line so the path keeps its room.
QLabel* versionLabel(const QString& version, TS style, QWidget* parent)
{
    QLabel* label = secondaryLabel(QString(), style, parent);
    const QFontMetrics metrics = label->fontMetrics();
    label->setText(metrics.elidedText(ElidedLabel::singleLine(version), Qt::ElideRight, 24 * metrics.averageCharWidth()));
    return label;
}

WrappingLabel* wrappingLabel(const QString& text, TS style, const QColor& colour, QWidget* parent, int maxWidth = 0)
{
    auto* label = new WrappingLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(style));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    setTextColour(label, colour);
    if (maxWidth > 0) {
        // Centred in a column, a label gets only its own width; give it the line it needs, up to the cap,
        // so it wraps there instead of being cut.
        const int needed = QFontMetrics(label->font()).horizontalAdvance(text) + 4;
        label->setFixedWidth(std::min(maxWidth, needed));
    }
    return label;
}

QLabel* symbolLabel(const QString& symbol, int side, const QColor& colour, QWidget* parent)
{
    auto* label = new QLabel(parent);
    Symbols::setSymbol(label, symbol, side, colour);
    label->setFixedSize(side, side);
    return label;
}

ElidedLabel* elided(const QString& text, TS style, QWidget* parent, QFont::Weight weight = QFont::Normal)
{
    auto* label = new ElidedLabel(text, parent);
    label->setFont(Theme::font(style, weight));
    return label;
}

QProgressBar* spinner(QWidget* parent, int width, int height)
{
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(width, height);
    return bar;
}

QToolButton* symbolButton(const QString& symbol, int side, const QColor& colour, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setIcon(QIcon(Symbols::pixmap(symbol, side, colour, parent->devicePixelRatioF())));
    button->setIconSize(QSize(side, side));
    button->setProperty("symbol", symbol);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::TabFocus);
    button->setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 0; background: transparent; }"));
    return button;
}

void identify(QWidget* widget, const QString& identifier)
{
    widget->setObjectName(identifier);
    widget->setAccessibleName(identifier);
}

// A clickable rounded area holding other widgets; they let the clicks through to it.
class PanelButton : public QAbstractButton {
public:
    PanelButton(const QColor& fill, qreal radius, QWidget* parent = nullptr)
        : QAbstractButton(parent), fill_(fill), radius_(radius)
    {
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = fill_;
        if (isEnabled() && underMouse())
            fill = Theme::withOpacity(Theme::primary(palette()), isDown() ? 0.10 : 0.05);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }

private:
    QColor fill_;
    qreal radius_;
};

void passClicks(QWidget* container)
{
    for (QWidget* child : container->findChildren<QWidget*>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);
}

QWidget* divider(QWidget* parent)
{
    auto* line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    QPalette palette = line->palette();
    palette.setColor(QPalette::Window, Theme::withOpacity(Theme::primary(parent->palette()), 0.12));
    line->setPalette(palette);
    return line;
}

QWidget* capsule(const QString& text, int padH, int padV, QWidget* parent)
{
    auto* badge = new RoundedPanel(Theme::withOpacity(Theme::primary(parent->palette()), 0.08), Qt::transparent, 8, parent);
    auto* layout = new QHBoxLayout(badge);
    layout->setContentsMargins(padH, padV, padH, padV);
    QLabel* label = secondaryLabel(text, TS::caption2, badge);
    label->setFont(Theme::font(TS::caption2, QFont::Medium));
    layout->addWidget(label);
    badge->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return badge;
}

void clearLayout(QLayout* layout)
{
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            delete widget;
        else if (QLayout* inner = item->layout())
            clearLayout(inner);
        delete item;
    }
}

// A column centred in the phase area, 10 apart and inset 24.
QVBoxLayout* statusLayout(QWidget* page)
{
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(10);
    layout->setAlignment(Qt::AlignCenter);
    return layout;
}

bool anyLowerBound(const QList<FootprintEntry>& entries)
{
    return std::any_of(entries.begin(), entries.end(), [](const FootprintEntry& e) { return !e.sizeKnown; });
}

QString lastComponent(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    return slash < 0 ? path : path.mid(slash + 1);
}

}  // namespace

// Texts and figures

QString UninstallerView::text(const QString& key) { return LanguageStore::shared().bundle().text(key); }

QString UninstallerView::sizeText(qint64 bytes) { return SizeAccountant::format(bytes).text(); }

QString UninstallerView::rowSizeText(const Record& app)
{
    if (app.sizeBytes <= 0)
        return emDash;
    return (app.sizeKnown ? QString() : QStringLiteral("\u2265")) + sizeText(app.sizeBytes);
}

QString UninstallerView::rowSizeTooltip(const Record& app)
{
    if (app.sizeBytes <= 0)
        return {};
    if (!app.sizeKnown)
        return text(QStringLiteral("uninstall.sizeLowerBound"));
    if (app.dataBytes > 0)
        return formatLocalized(text(QStringLiteral("uninstall.sizeBreakdown")),
                               {sizeText(app.appBytes), sizeText(app.dataBytes)});
    return {};
}

QString UninstallerView::relativeDateText(const QDateTime& date)
{
    const QString language = LanguageStore::shared().effectiveLanguage();
    RelativeDateCache& cache = relativeDateCache();
    if (cache.language != language) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::forLanguageTag(language.toStdString(), status);
        if (U_FAILURE(status))
            locale = icu::Locale::getRoot();
        cache.format.reset(
            icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShortRelative, icu::DateFormat::kShort, locale));
        cache.language = language;
        ++cache.builds;
    }
    if (!cache.format)
        return QLocale(language).toString(date, QLocale::ShortFormat);
    icu::UnicodeString out;
    cache.format->format(static_cast<UDate>(date.toMSecsSinceEpoch()), out);
    return fromIcu(out);
}

int UninstallerView::relativeDateFormatterBuilds() { return relativeDateCache().builds; }

QList<UninstallerView::KindGroup> UninstallerView::kindGroups(const AppFootprint& footprint)
{
    QList<KindGroup> groups;
    for (const FootprintEntry& entry : footprint.entries) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const KindGroup& g) { return g.kind == entry.kind; });
        if (it == groups.end()) {
            groups.append(KindGroup {entry.kind, {}});
            it = groups.end() - 1;
        }
        it->entries.append(entry);
    }
    return groups;
}

void UninstallerView::appendRows(const FootprintEntry& entry, int depth, QList<FootprintRow>& rows) const
{
    // A list, not recursion: a tree as deep as the disk allows must not run the stack out.
    struct Pending {
        FootprintEntry entry;
        int depth;
    };
    QList<Pending> stack {{entry, depth}};
    while (!stack.isEmpty()) {
        Pending next = stack.takeLast();
        rows.append(FootprintRow {next.entry, next.depth});
        if (!store_->expandedPaths().contains(next.entry.path))
            continue;
        const QList<FootprintEntry> children = store_->children(next.entry);
        for (auto it = children.crbegin(); it != children.crend(); ++it)
            stack.append(Pending {*it, next.depth + 1});
    }
}

QString UninstallerView::sectionTotalText(const KindGroup& group)
{
    qint64 total = 0;
    for (const FootprintEntry& entry : group.entries)
        total += std::max<qint64>(0, entry.sizeBytes);
    return total > 0 && !anyLowerBound(group.entries) ? sizeText(total) : emDash;
}

QString UninstallerView::selectionSummary() const
{
    const QList<FootprintEntry> selected = store_->selectedEntries();
    const QString size = sizeText(store_->selectedBytes()) + (anyLowerBound(selected) ? QStringLiteral("+") : QString());
    return formatLocalized(text(QStringLiteral("uninstall.selected")), {qint64(selected.size()), size});
}

QString UninstallerView::uninstallButtonTitle() const
{
    return text(store_->selectionIncludesAppBundle() ? QStringLiteral("uninstall.uninstall")
                                                     : QStringLiteral("uninstall.cleanLeftovers"));
}

QString UninstallerView::confirmationTitle() const
{
    if (store_->selectionIncludesAppBundle() && store_->footprint())
        return formatLocalized(text(QStringLiteral("uninstall.confirm.title")), {store_->footprint()->app.displayName});
    return text(QStringLiteral("uninstall.confirmLeftovers.title"));
}

QString UninstallerView::confirmationMessage() const
{
    const QList<FootprintEntry> selected = store_->selectedEntries();
    const QString size = sizeText(store_->selectedBytes()) + (anyLowerBound(selected) ? QStringLiteral("+") : QString());
    QString message = formatLocalized(text(QStringLiteral("uninstall.confirm.message")), {qint64(selected.size()), size});
    if (store_->isAppRunning())
        message += u'\n' + text(QStringLiteral("uninstall.confirm.runningWarning"));
    if (const int admin = store_->selectedAdminCount(); admin > 0)
        message += u'\n' + formatLocalized(text(QStringLiteral("uninstall.confirm.adminNote")), {admin});
    // An app the flatpak tool or the package manager removes does not go to the Trash: said before it goes.
    if (store_->selectionIncludesAppBundle() && store_->footprint()) {
        const AppInventory::AppSource& source = store_->footprint()->app.source;
        if (source.kind == AppInventory::AppKind::flatpak)
            message += u'\n' + text(QStringLiteral("uninstall.confirm.viaFlatpak"));
        else if (source.kind == AppInventory::AppKind::package)
            message += u'\n' + formatLocalized(text(QStringLiteral("uninstall.confirm.viaPackage")),
                                               {SystemPackages::nameOf(source.packageId)});
    }
    return message;
}

QString UninstallerView::appRemovalText() const
{
    if (!store_->footprint())
        return {};
    const AppInventory::AppRecord& app = store_->footprint()->app;
    switch (store_->resultAppRemoval()) {
    case UninstallStore::AppRemoval::none: return {};
    case UninstallStore::AppRemoval::trash:
    case UninstallStore::AppRemoval::helper:
        return formatLocalized(text(QStringLiteral("uninstall.done.viaTrash")), {app.displayName});
    case UninstallStore::AppRemoval::flatpak:
        return formatLocalized(text(QStringLiteral("uninstall.done.viaFlatpak")), {app.displayName});
    case UninstallStore::AppRemoval::packageManager:
        return formatLocalized(text(QStringLiteral("uninstall.done.viaPackage")),
                               {app.displayName, SystemPackages::nameOf(app.source.packageId)});
    }
    return {};
}

bool UninstallerView::resultSucceeded() const
{
    return store_->resultFailures().isEmpty() && store_->resultHelperRequiredCount() == 0;
}

QString UninstallerView::resultTitle() const
{
    const bool removed = store_->resultRemovedApp();
    if (resultSucceeded())
        return text(removed ? QStringLiteral("uninstall.done.title") : QStringLiteral("done.title"));
    return text(removed ? QStringLiteral("uninstall.done.partialTitle") : QStringLiteral("uninstall.done.failedTitle"));
}

QStringList UninstallerView::shownFailureReasons() const
{
    const QStringList reasons = store_->failureReasons();
    return reasons.size() >= 3 ? reasons.mid(0, 2) : reasons;
}

void UninstallerView::revealInFinder(const QString& path) { launcher().revealInFileManager(path); }

Launcher& UninstallerView::launcher() const { return options_.launcher ? *options_.launcher : Launcher::system(); }

// Window

UninstallerView::UninstallerView(std::function<void()> onClose, QWidget* parent)
    : UninstallerView(std::move(onClose), Options {}, parent)
{
}

UninstallerView::UninstallerView(std::function<void()> onClose, Options options, QWidget* parent)
    : QDialog(parent), options_(std::move(options)), store_(UninstallStore::create(options_.store)),
      onClose_(std::move(onClose))
{
    identify(this, QStringLiteral("uninstall.window"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(fixedWidth, fixedHeight);
    setSizeGripEnabled(false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    layout->addWidget(divider(this));

    phases_ = new QStackedWidget(this);
    phases_->addWidget(buildAppsPage());
    phases_->addWidget(buildStatusPage(scanningText_, QStringLiteral("uninstall.scanningText")));
    phases_->addWidget(buildFootprintPage());
    phases_->addWidget(buildStatusPage(workingText_, QStringLiteral("uninstall.workingText")));
    resultPage_ = new QWidget(phases_);
    resultLayout_ = statusLayout(resultPage_);
    phases_->addWidget(resultPage_);
    layout->addWidget(phases_, 1);

    layout->addWidget(divider(this));
    bottomBar_ = new QWidget(this);
    identify(bottomBar_, QStringLiteral("uninstall.bottomBar"));
    bottomLayout_ = new QHBoxLayout(bottomBar_);
    bottomLayout_->setContentsMargins(20, 12, 20, 12);
    bottomLayout_->setSpacing(10);
    bottomBar_->setMinimumHeight(56);
    layout->addWidget(bottomBar_);

    connect(store_.get(), &UninstallStore::changed, this, &UninstallerView::scheduleRebuild);
    connect(&LanguageStore::shared(), &LanguageStore::languageChanged, this, [this] {
        retext();
        scheduleRebuild();
    });
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            store_->refreshAfterActivation();
    });
    retext();
    rebuild();
}

UninstallerView::~UninstallerView()
{
    // The store may outlive the sheet in its own running work; it must not call back into a dead view.
    disconnect(store_.get(), nullptr, this, nullptr);
}

void UninstallerView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    store_->loadApps();
}

void UninstallerView::keyPressEvent(QKeyEvent* event)
{
    if (event->modifiers() & ~Qt::KeypadModifier) {
        QDialog::keyPressEvent(event);
        return;
    }
    switch (event->key()) {
    case Qt::Key_Escape: escapePressed(); break;
    case Qt::Key_Return:
    case Qt::Key_Enter: returnPressed(); break;
    default: QDialog::keyPressEvent(event); return;
    }
    event->accept();
}

void UninstallerView::reject()
{
    // The window's close control asks the presenter, as the bottom bar's Close does.
    if (onClose_)
        onClose_();
}

void UninstallerView::scheduleRebuild()
{
    if (rebuildQueued_)
        return;
    rebuildQueued_ = true;
    QMetaObject::invokeMethod(this, [this] { rebuild(); }, Qt::QueuedConnection);
}

QLabel* UninstallerView::keyedLabel(const QString& key, int style, bool secondary, QWidget* parent)
{
    QLabel* label = plainLabel(QString(), TS(style), parent);
    if (secondary)
        setTextColour(label, secondaryColour(parent));
    keyed_.append({label, key});
    return label;
}

void UninstallerView::retext()
{
    for (const auto& [label, key] : std::as_const(keyed_))
        if (label)
            label->setText(text(key));
    setWindowTitle(text(QStringLiteral("uninstall.title")));
    if (search_)
        search_->setPlaceholderText(text(QStringLiteral("uninstall.search")));
}

QWidget* UninstallerView::buildHeader()
{
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(10);
    row->addWidget(symbolLabel(QStringLiteral("trash.slash"), 24, Theme::brandAccent(this), header));
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    QLabel* title = keyedLabel(QStringLiteral("uninstall.title"), int(TS::title3), false, header);
    title->setFont(Theme::font(TS::title3, QFont::Bold));
    column->addWidget(title);
    column->addWidget(keyedLabel(QStringLiteral("uninstall.subtitle"), int(TS::caption), true, header));
    row->addLayout(column);
    row->addStretch(1);
    return header;
}

QWidget* UninstallerView::buildStatusPage(QLabel*& text, const QString& name)
{
    auto* page = new QWidget(this);
    QVBoxLayout* layout = statusLayout(page);
    layout->addWidget(spinner(page, 160, 10), 0, Qt::AlignHCenter);
    text = secondaryLabel(QString(), TS::subheadline, page);
    text->setObjectName(name);
    text->setAlignment(Qt::AlignHCenter);
    text->setWordWrap(true);
    text->setMinimumWidth(statusTextWidth);
    layout->addWidget(text, 0, Qt::AlignHCenter);
    return page;
}

QWidget* UninstallerView::buildAppsPage()
{
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Search bar
    auto* searchOuter = new QWidget(page);
    auto* outerLayout = new QHBoxLayout(searchOuter);
    outerLayout->setContentsMargins(20, 12, 20, 12);
    auto* searchPanel = new RoundedPanel(Theme::withOpacity(Theme::primary(palette()), 0.06), Qt::transparent, 10, searchOuter);
    auto* searchRow = new QHBoxLayout(searchPanel);
    searchRow->setContentsMargins(12, 8, 12, 8);
    searchRow->setSpacing(8);
    searchRow->addWidget(symbolLabel(QStringLiteral("magnifyingglass"), 14, secondaryColour(this), searchPanel));
    search_ = new QLineEdit(searchPanel);
    identify(search_, QStringLiteral("uninstall.search"));
    search_->setFrame(false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& query) { store_->setQuery(query); });
    searchRow->addWidget(search_, 1);
    clearSearch_ = symbolButton(QStringLiteral("xmark.circle.fill"), 14, secondaryColour(this), searchPanel);
    identify(clearSearch_, QStringLiteral("uninstall.search.clear"));
    connect(clearSearch_, &QToolButton::clicked, this, [this] { store_->setQuery(QString()); });
    searchRow->addWidget(clearSearch_);
    outerLayout->addWidget(searchPanel);
    column->addWidget(searchOuter);

    // Full Disk Access hint
    auto* hintOuter = new QWidget(page);
    auto* hintOuterLayout = new QHBoxLayout(hintOuter);
    hintOuterLayout->setContentsMargins(20, 0, 20, 10);
    auto* hint = new PanelButton(Theme::withOpacity(Theme::orange(Theme::colorScheme(this)), 0.1), 8, hintOuter);
    identify(hint, QStringLiteral("uninstall.fdaHint"));
    auto* hintRow = new QHBoxLayout(hint);
    hintRow->setContentsMargins(12, 9, 12, 9);
    hintRow->setSpacing(8);
    hintRow->addWidget(symbolLabel(QStringLiteral("lock.shield"), 16, Theme::orange(Theme::colorScheme(this)), hint));
    QLabel* hintText = keyedLabel(QStringLiteral("uninstall.fdaHint"), int(TS::callout), false, hint);
    hintText->setWordWrap(true);
    hintRow->addWidget(hintText, 1);
    hintRow->addSpacing(8);
    QLabel* action = keyedLabel(QStringLiteral("home.fdaAction"), int(TS::callout), false, hint);
    action->setFont(Theme::font(TS::callout, QFont::Medium));
    setTextColour(action, Theme::brandAccent(this));
    hintRow->addWidget(action);
    hintRow->addWidget(symbolLabel(QStringLiteral("chevron.right"), 10, secondaryColour(this), hint));
    passClicks(hint);
    connect(hint, &QAbstractButton::clicked, this, &UninstallerView::openFDAGuide);
    hintOuterLayout->addWidget(hint);
    fdaHint_ = hintOuter;
    column->addWidget(hintOuter);

    appsContent_ = new QStackedWidget(page);
    // Loading
    auto* loading = new QWidget(appsContent_);
    QVBoxLayout* loadingLayout = statusLayout(loading);
    loadingLayout->addWidget(spinner(loading, 120, 8), 0, Qt::AlignHCenter);
    QLabel* loadingText = keyedLabel(QStringLiteral("common.loading"), int(TS::caption), true, loading);
    identify(loadingText, QStringLiteral("uninstall.loading"));
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
    appsContent_->addWidget(loading);
    // Empty
    auto* empty = new QWidget(appsContent_);
    QVBoxLayout* emptyLayout = statusLayout(empty);
    emptyLayout->addWidget(symbolLabel(QStringLiteral("magnifyingglass"), 28, secondaryColour(this), empty), 0,
                           Qt::AlignHCenter);
    QLabel* emptyText = keyedLabel(QStringLiteral("uninstall.empty"), int(TS::subheadline), true, empty);
    identify(emptyText, QStringLiteral("uninstall.empty"));
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    appsContent_->addWidget(empty);
    // List
    auto* list = new QWidget(appsContent_);
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    measuringBanner_ = new QWidget(list);
    identify(measuringBanner_, QStringLiteral("uninstall.measuringBanner"));
    measuringBanner_->setAutoFillBackground(true);
    {
        QPalette p = measuringBanner_->palette();
        p.setColor(QPalette::Window, Theme::withOpacity(Theme::orange(Theme::colorScheme(this)), 0.08));
        measuringBanner_->setPalette(p);
    }
    auto* bannerRow = new QHBoxLayout(measuringBanner_);
    bannerRow->setContentsMargins(0, 6, 0, 6);
    bannerRow->setSpacing(8);
    bannerRow->addStretch(1);
    bannerRow->addWidget(spinner(measuringBanner_, 40, 6));
    measuringText_ = secondaryLabel(QString(), TS::caption, measuringBanner_);
    bannerRow->addWidget(measuringText_);
    bannerRow->addStretch(1);
    listColumn->addWidget(measuringBanner_);
    appList_ = new LazyColumn(list);
    identify(appList_, QStringLiteral("uninstall.appList"));
    listColumn->addWidget(appList_, 1);
    appsContent_->addWidget(list);
    column->addWidget(appsContent_, 1);
    return page;
}

QWidget* UninstallerView::buildAppRow(const Record& app, bool running, bool enabled)
{
    auto* row = new PanelButton(Theme::withOpacity(Theme::primary(palette()), 0.0001), 8);
    identify(row, QStringLiteral("uninstall.app.") + app.bundleID);
    row->setProperty("bundleID", app.bundleID);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 7, 10, 7);
    layout->setSpacing(12);

    auto* icon = new QLabel(row);
    const AppIcon image = AppIcon::of(app, 32, devicePixelRatioF(), secondaryColour(this));
    icon->setPixmap(image.pixmap);
    icon->setProperty("fromBundle", image.fromBundle);
    icon->setFixedSize(32, 32);
    icon->setAlignment(Qt::AlignCenter);
    icon->setObjectName(QStringLiteral("icon"));
    layout->addWidget(icon);

    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    auto* name = new ElidedLabel(app.displayName, row);
    name->setFont(Theme::font(TS::body, QFont::Medium));
    { QFont f = name->font(); f.setPixelSize(13); name->setFont(f); }
    name->setObjectName(QStringLiteral("name"));
    names->addWidget(name);
    auto* details = new QHBoxLayout;
    details->setSpacing(6);
    if (!app.version.isEmpty()) {
        QLabel* version = versionLabel(app.version, TS::caption, row);
        version->setObjectName(QStringLiteral("version"));
        details->addWidget(version);
    }
    ElidedLabel* path = elided(app.displayPath, TS::caption, row);
    path->setObjectName(QStringLiteral("path"));
    path->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextColour(path, secondaryColour(this));
    details->addWidget(path);
    if (app.lastUsedAt) {
        details->addWidget(secondaryLabel(QStringLiteral("\u00b7"), TS::caption, row));
        QLabel* lastUsed = secondaryLabel(
            formatLocalized(text(QStringLiteral("uninstall.lastUsed")), {relativeDateText(*app.lastUsedAt)}), TS::caption, row);
        lastUsed->setObjectName(QStringLiteral("lastUsed"));
        lastUsed->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        details->addWidget(lastUsed);
    }
    details->addStretch(1);
    names->addLayout(details);
    layout->addLayout(names, 1);
    layout->addSpacing(8);

    if (running) {
        QWidget* badge = capsule(text(QStringLiteral("uninstall.running")), 7, 3, row);
        badge->setObjectName(QStringLiteral("running"));
        badge->setToolTip(text(QStringLiteral("uninstall.runningHint")));
        layout->addWidget(badge);
    }
    QLabel* size = secondaryLabel(rowSizeText(app), TS::caption, row);
    size->setObjectName(QStringLiteral("size"));
    size->setMinimumWidth(64);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    size->setToolTip(rowSizeTooltip(app));
    layout->addWidget(size);
    layout->addWidget(symbolLabel(QStringLiteral("chevron.right"), 10, Theme::withOpacity(secondaryColour(this), 0.6), row));

    passClicks(row);
    // The badge keeps its tooltip; the size label's shows on the row, which takes the hover.
    row->setToolTip(size->toolTip());
    row->setEnabled(enabled);
    if (!enabled) {
        auto* dim = new QGraphicsOpacityEffect(row);
        dim->setOpacity(0.6);
        row->setGraphicsEffect(dim);
    }
    connect(row, &QAbstractButton::clicked, this, [this, app] { store_->selectApp(app); });
    return row;
}

void UninstallerView::rebuildApps()
{
    const QString query = store_->query();
    if (search_->text() != query)
        search_->setText(query);
    clearSearch_->setVisible(!query.isEmpty());
    fdaHint_->setVisible(!store_->fdaGranted() && !store_->apps().isEmpty());

    const QList<Record> filtered = store_->filteredApps();
    if (store_->isLoadingApps() && store_->apps().isEmpty()) {
        appsContent_->setCurrentIndex(0);
        appList_->setItems({}, {});
        return;
    }
    if (filtered.isEmpty()) {
        appsContent_->setCurrentIndex(1);
        appList_->setItems({}, {});
        return;
    }
    appsContent_->setCurrentIndex(2);
    const bool measuring = !store_->measuringFinished();
    measuringBanner_->setVisible(measuring);
    measuringText_->setText(UninstallStore::measuringLabel(store_->measuredCount(), store_->totalToMeasure()));

    // One look at the process list serves every row of this build.
    const QList<RunningApp> processes = store_->runningProcesses();
    QList<LazyColumn::Item> items(filtered.size(), LazyColumn::Item {appRowHeight, 2});
    appList_->setItems(items, [this, filtered, processes, measuring](int index) {
        const Record& app = filtered[index];
        return buildAppRow(app, UninstallStore::isListedAsRunning(app, processes), !measuring);
    }, QMargins(12, 0, 12, 12));
}

// Footprint panel

QWidget* UninstallerView::buildFootprintPage()
{
    footprintPage_ = new QWidget(this);
    auto* column = new QVBoxLayout(footprintPage_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    footprintTop_ = new QWidget(footprintPage_);
    footprintTopLayout_ = new QVBoxLayout(footprintTop_);
    footprintTopLayout_->setContentsMargins(0, 0, 0, 0);
    footprintTopLayout_->setSpacing(0);
    column->addWidget(footprintTop_);

    footprintBody_ = new QStackedWidget(footprintPage_);
    auto* incomplete = new QWidget(footprintBody_);
    QVBoxLayout* incompleteLayout = statusLayout(incomplete);
    incompleteLayout->addWidget(symbolLabel(QStringLiteral("exclamationmark.triangle"), 28,
                                            Theme::orange(Theme::colorScheme(this)), incomplete), 0, Qt::AlignHCenter);
    QLabel* incompleteText = keyedLabel(QStringLiteral("uninstall.scanIncomplete"), int(TS::subheadline), true, incomplete);
    identify(incompleteText, QStringLiteral("uninstall.scanIncomplete"));
    incompleteText->setWordWrap(true);
    incompleteText->setAlignment(Qt::AlignHCenter);
    // A packed, centred column gives a wrapping label only a guessed narrow width.
    incompleteText->setMinimumWidth(statusTextWidth);
    incompleteLayout->addWidget(incompleteText);
    auto* retry = new StyledButton(StyledButton::Kind::secondary, QString(), incomplete);
    identify(retry, QStringLiteral("uninstall.retryScan"));
    connect(retry, &QAbstractButton::clicked, this, [this] {
        if (const auto& footprint = store_->footprint())
            store_->selectApp(footprint->app);
    });
    incompleteLayout->addWidget(retry, 0, Qt::AlignHCenter);
    footprintBody_->addWidget(incomplete);

    auto* empty = new QWidget(footprintBody_);
    QVBoxLayout* emptyLayout = statusLayout(empty);
    emptyLayout->addWidget(symbolLabel(QStringLiteral("checkmark.seal"), 28, secondaryColour(this), empty), 0,
                           Qt::AlignHCenter);
    QLabel* emptyText = keyedLabel(QStringLiteral("results.empty.sub"), int(TS::subheadline), true, empty);
    identify(emptyText, QStringLiteral("uninstall.footprintEmpty"));
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    footprintBody_->addWidget(empty);

    footprintList_ = new LazyColumn(footprintBody_);
    identify(footprintList_, QStringLiteral("uninstall.footprintList"));
    footprintBody_->addWidget(footprintList_);
    column->addWidget(footprintBody_, 1);

    // The retry button's title follows the language like the keyed labels.
    connect(&LanguageStore::shared(), &LanguageStore::languageChanged, retry,
            [retry] { retry->setText(text(QStringLiteral("uninstall.retryScan"))); });
    retry->setText(text(QStringLiteral("uninstall.retryScan")));
    return footprintPage_;
}

QWidget* UninstallerView::buildFootprintHeader(const AppFootprint& footprint)
{
    auto* header = new QWidget;
    identify(header, QStringLiteral("uninstall.footprintHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 12, 20, 12);
    row->setSpacing(12);
    auto* icon = new QLabel(header);
    const AppIcon image = AppIcon::of(footprint.app, 40, devicePixelRatioF(), secondaryColour(this));
    icon->setPixmap(image.pixmap);
    icon->setProperty("fromBundle", image.fromBundle);
    icon->setFixedSize(40, 40);
    icon->setAlignment(Qt::AlignCenter);
    row->addWidget(icon);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    ElidedLabel* name = elided(footprint.app.displayName, TS::headline, header);
    name->setObjectName(QStringLiteral("name"));
    names->addWidget(name);
    auto* details = new QHBoxLayout;
    details->setSpacing(6);
    if (!footprint.app.version.isEmpty())
        details->addWidget(versionLabel(footprint.app.version, TS::caption, header));
    ElidedLabel* path = elided(footprint.app.displayPath, TS::caption, header);
    path->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setTextColour(path, secondaryColour(this));
    details->addWidget(path);
    details->addStretch(1);
    names->addLayout(details);
    row->addLayout(names, 1);
    row->addSpacing(8);
    if (store_->isAppRunning()) {
        auto* running = new QWidget(header);
        running->setObjectName(QStringLiteral("uninstall.runningHint"));
        auto* runningRow = new QHBoxLayout(running);
        runningRow->setContentsMargins(0, 0, 0, 0);
        runningRow->setSpacing(4);
        runningRow->addWidget(symbolLabel(QStringLiteral("power"), 12, secondaryColour(this), running));
        runningRow->addWidget(secondaryLabel(text(QStringLiteral("uninstall.runningHint")), TS::caption, running));
        row->addWidget(running);
    }
    return header;
}

QWidget* UninstallerView::buildBanner(const QString& symbol, const QString& message, const QString& buttonKey,
                                      const QString& name, std::function<void()> action)
{
    auto* outer = new QWidget;
    identify(outer, name);
    auto* outerLayout = new QHBoxLayout(outer);
    outerLayout->setContentsMargins(20, 0, 20, 6);
    const QColor orange = Theme::orange(Theme::colorScheme(this));
    auto* panel = new RoundedPanel(Theme::withOpacity(orange, 0.1), Qt::transparent, 10, outer);
    auto* row = new QHBoxLayout(panel);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(8);
    row->addWidget(symbolLabel(symbol, 14, orange, panel));
    WrappingLabel* label = wrappingLabel(message, TS::caption, Theme::primary(palette()), panel);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    label->setObjectName(QStringLiteral("message"));
    row->addWidget(label, 1);
    row->addSpacing(8);
    auto* button = new StyledButton(StyledButton::Kind::secondary, text(buttonKey), panel);
    button->setObjectName(QStringLiteral("action"));
    connect(button, &QAbstractButton::clicked, this, std::move(action));
    row->addWidget(button);
    outerLayout->addWidget(panel);
    return outer;
}

QWidget* UninstallerView::buildSectionHeader(const KindGroup& group)
{
    auto* header = new QWidget;
    identify(header, QStringLiteral("uninstall.section.") + rawValue(group.kind));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    QLabel* title = plainLabel(text(QStringLiteral("uninstall.kind.") + rawValue(group.kind)), TS::subheadline, header,
                               QFont::DemiBold);
    title->setObjectName(QStringLiteral("title"));
    row->addWidget(title);
    if (group.kind == FootprintKind::groupContainers) {
        QWidget* badge = capsule(text(QStringLiteral("uninstall.shared")), 6, 2, header);
        badge->setObjectName(QStringLiteral("shared"));
        row->addWidget(badge);
    }
    row->addStretch(1);
    QLabel* total = secondaryLabel(sectionTotalText(group), TS::caption, header);
    total->setObjectName(QStringLiteral("total"));
    row->addWidget(total);
    return header;
}

QWidget* UninstallerView::buildLine(const FootprintRow& row)
{
    const FootprintEntry& entry = row.entry;
    auto* line = new QWidget;
    identify(line, QStringLiteral("uninstall.line.") + entry.path);
    line->setProperty("depth", row.depth);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(row.depth * 16 + 4, 0, 0, 0);
    layout->setSpacing(8);
    const QColor secondary = secondaryColour(this);

    if (entry.isDirectory && entry.kind != FootprintKind::appBundle) {
        const bool expanded = store_->expandedPaths().contains(entry.path);
        QToolButton* chevron =
            symbolButton(expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), 9, secondary, line);
        chevron->setObjectName(QStringLiteral("disclosure"));
        chevron->setFixedSize(12, 12);
        const QString tip = text(expanded ? QStringLiteral("uninstall.collapse") : QStringLiteral("uninstall.expand"));
        chevron->setToolTip(tip);
        chevron->setAccessibleName(tip);
        connect(chevron, &QToolButton::clicked, this, [this, entry] { store_->toggleExpansion(entry); });
        layout->addWidget(chevron);
    } else {
        auto* spacer = new QWidget(line);
        spacer->setObjectName(QStringLiteral("noDisclosure"));
        spacer->setFixedSize(12, 12);
        layout->addWidget(spacer);
    }

    const auto state = store_->selection().state(entry.path);
    const QString symbol = state == FootprintSelection::State::selected  ? QStringLiteral("checkmark.square.fill")
                           : state == FootprintSelection::State::partial ? QStringLiteral("minus.square.fill")
                                                                         : QStringLiteral("square");
    QToolButton* box = symbolButton(symbol, 14, state == FootprintSelection::State::none ? secondary : Theme::brandAccent(this), line);
    box->setObjectName(QStringLiteral("checkbox"));
    box->setFixedSize(16, 16);
    if (state == FootprintSelection::State::partial)
        box->setToolTip(text(QStringLiteral("uninstall.partial")));
    connect(box, &QToolButton::clicked, this, [this, path = entry.path] {
        FootprintSelection selection = store_->selection();
        selection.toggle(path, store_->childrenCache());
        store_->setSelection(std::move(selection));
    });
    layout->addWidget(box);

    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    auto* name = new ElidedLabel(lastComponent(entry.path), line);
    { QFont f = Theme::font(TS::body); f.setPixelSize(12); name->setFont(f); }
    name->setObjectName(QStringLiteral("name"));
    names->addWidget(name);
    ElidedLabel* shown = elided(entry.displayPath, TS::caption2, line);
    setTextColour(shown, secondary);
    shown->setObjectName(QStringLiteral("path"));
    names->addWidget(shown);
    layout->addLayout(names, 1);
    layout->addSpacing(8);

    // An item another listed app would claim too: shared, like the group containers of a section.
    if (entry.shared && entry.kind != FootprintKind::groupContainers) {
        QWidget* badge = capsule(text(QStringLiteral("uninstall.shared")), 6, 2, line);
        badge->setObjectName(QStringLiteral("shared"));
        layout->addWidget(badge);
    }
    if (entry.needsAdmin) {
        QLabel* lock = symbolLabel(QStringLiteral("lock"), 10, secondary, line);
        lock->setObjectName(QStringLiteral("lock"));
        lock->setToolTip(text(QStringLiteral("results.helperNeeded")));
        layout->addWidget(lock);
    }
    QLabel* size = secondaryLabel(entry.sizeBytes > 0 && entry.sizeKnown ? sizeText(entry.sizeBytes) : emDash, TS::caption, line);
    size->setObjectName(QStringLiteral("size"));
    size->setMinimumWidth(62);
    size->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(size);
    QToolButton* reveal = symbolButton(QStringLiteral("magnifyingglass"), 11, secondary, line);
    reveal->setObjectName(QStringLiteral("reveal"));
    reveal->setToolTip(text(QStringLiteral("results.revealInFinder")));
    connect(reveal, &QToolButton::clicked, this, [this, path = entry.path] { revealInFinder(path); });
    layout->addWidget(reveal);
    return line;
}

QWidget* UninstallerView::buildLoadingRow(const FootprintRow& row)
{
    auto* loading = new QWidget;
    identify(loading, QStringLiteral("uninstall.loadingItems.") + row.entry.path);
    auto* layout = new QHBoxLayout(loading);
    layout->setContentsMargins(row.depth * 16 + 4 + (row.depth + 1) * 16 + 20, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(spinner(loading, 30, 5));
    layout->addWidget(secondaryLabel(text(QStringLiteral("uninstall.loadingItems")), TS::caption2, loading));
    layout->addStretch(1);
    return loading;
}

void UninstallerView::rebuildFootprint()
{
    const auto& footprint = store_->footprint();
    clearLayout(footprintTopLayout_);
    if (!footprint) {
        footprintBody_->hide();
        footprintList_->setItems({}, {});
        return;
    }
    footprintBody_->show();
    footprintTopLayout_->addWidget(buildFootprintHeader(*footprint));
    if (!footprint->restrictedKinds.isEmpty())
        footprintTopLayout_->addWidget(buildBanner(
            QStringLiteral("lock.shield"),
            formatLocalized(text(QStringLiteral("uninstall.restricted")), {qint64(footprint->restrictedKinds.size())}),
            QStringLiteral("results.openSettings"), QStringLiteral("uninstall.restrictedBanner"),
            [this] { openFDAGuide(); }));
    if (store_->footprintNeedsHelper()) {
        const auto admin = std::count_if(footprint->entries.begin(), footprint->entries.end(),
                                         [](const FootprintEntry& e) { return e.needsAdmin; });
        footprintTopLayout_->addWidget(buildBanner(
            QStringLiteral("lock"), formatLocalized(text(QStringLiteral("uninstall.helperHint")), {qint64(admin)}),
            QStringLiteral("uninstall.enableHelper"), QStringLiteral("uninstall.helperBanner"),
            [this] { enableHelperAndGuide(); }));
    }

    if (!footprint->isComplete) {
        footprintBody_->setCurrentIndex(0);
        footprintList_->setItems({}, {});
        return;
    }
    if (footprint->entries.isEmpty()) {
        footprintBody_->setCurrentIndex(1);
        footprintList_->setItems({}, {});
        return;
    }
    footprintBody_->setCurrentIndex(2);

    // The flat list: per section its header, its lines (with a loading row under a loading folder), then
    // the note. Built fresh each time so it follows expansion, loading and selection.
    enum class Kind { header, line, loading, note };
    struct Item {
        Kind kind;
        KindGroup group;
        FootprintRow row;
    };
    auto items = std::make_shared<QList<Item>>();
    QList<LazyColumn::Item> geometry;
    const QList<KindGroup> groups = kindGroups(*footprint);
    for (const KindGroup& group : groups) {
        items->append(Item {Kind::header, group, {}});
        geometry.append({sectionHeaderHeight, 10});
        QList<FootprintRow> rows;
        for (const FootprintEntry& entry : group.entries)
            appendRows(entry, 0, rows);
        for (const FootprintRow& row : rows) {
            items->append(Item {Kind::line, {}, row});
            geometry.append({lineHeight, 4});
            if (store_->expandedPaths().contains(row.entry.path) && store_->loadingPaths().contains(row.entry.path)) {
                items->append(Item {Kind::loading, {}, row});
                geometry.append({loadingRowHeight, 2});
            }
        }
    }
    const QString note = text(QStringLiteral("uninstall.sharedNote"));
    const QFont noteFont = Theme::font(TS::caption2);
    const int noteWidth = std::max(100, footprintList_->viewport()->width() - 40);
    const int noteHeight =
        QFontMetrics(noteFont).boundingRect(QRect(0, 0, noteWidth, 10000), Qt::TextWordWrap, note).height() + 4;
    items->append(Item {Kind::note, {}, {}});
    geometry.append({noteHeight, 12});

    footprintList_->setItems(geometry, [this, items, note, noteFont](int index) -> QWidget* {
        const Item& item = (*items)[index];
        switch (item.kind) {
        case Kind::header: return buildSectionHeader(item.group);
        case Kind::line: return buildLine(item.row);
        case Kind::loading: return buildLoadingRow(item.row);
        case Kind::note: {
            auto* label = new QLabel(note);
            identify(label, QStringLiteral("uninstall.sharedNote"));
            label->setTextFormat(Qt::PlainText);
            label->setFont(noteFont);
            label->setWordWrap(true);
            label->setAlignment(Qt::AlignLeading | Qt::AlignBottom);
            setTextColour(label, secondaryColour(this));
            return label;
        }
        }
        return nullptr;
    }, QMargins(20, 2, 20, 12));
}

// Result

void UninstallerView::rebuildResult()
{
    clearLayout(resultLayout_);
    const bool succeeded = resultSucceeded();
    const auto scheme = Theme::colorScheme(this);
    QLabel* icon = symbolLabel(succeeded ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("exclamationmark.triangle.fill"),
                               44, succeeded ? Theme::green(scheme) : Theme::orange(scheme), resultPage_);
    icon->setObjectName(QStringLiteral("uninstall.result.icon"));
    resultLayout_->addWidget(icon, 0, Qt::AlignHCenter);
    QLabel* title = plainLabel(resultTitle(), TS::headline, resultPage_, QFont::DemiBold);
    identify(title, QStringLiteral("uninstall.result.title"));
    resultLayout_->addWidget(title, 0, Qt::AlignHCenter);
    const QColor secondary = secondaryColour(this);
    if (const QString removal = appRemovalText(); !removal.isEmpty()) {
        WrappingLabel* label = wrappingLabel(removal, TS::subheadline, secondary, resultPage_, 420);
        label->setObjectName(QStringLiteral("uninstall.result.appRemoval"));
        resultLayout_->addWidget(label, 0, Qt::AlignHCenter);
    }
    if (store_->resultCount() > 0) {
        QLabel* message = secondaryLabel(formatLocalized(text(QStringLiteral("uninstall.done.msg")),
                                                         {store_->resultCount(), sizeText(store_->resultBytes())}),
                                         TS::subheadline, resultPage_);
        message->setObjectName(QStringLiteral("uninstall.result.message"));
        resultLayout_->addWidget(message, 0, Qt::AlignHCenter);
    }
    if (!store_->resultFailures().isEmpty()) {
        WrappingLabel* failures = wrappingLabel(
            formatLocalized(text(QStringLiteral("uninstall.done.failures")), {qint64(store_->resultFailures().size())}),
            TS::caption, Theme::orange(scheme), resultPage_, 420);
        failures->setObjectName(QStringLiteral("uninstall.result.failures"));
        resultLayout_->addWidget(failures, 0, Qt::AlignHCenter);
        for (const QString& reason : shownFailureReasons()) {
            WrappingLabel* label = wrappingLabel(reason, TS::caption2, secondary, resultPage_, 420);
            label->setObjectName(QStringLiteral("uninstall.result.reason"));
            resultLayout_->addWidget(label, 0, Qt::AlignHCenter);
        }
    }
    if (const int helperRequired = store_->resultHelperRequiredCount(); helperRequired > 0) {
        auto* column = new QVBoxLayout;
        column->setSpacing(8);
        WrappingLabel* label = wrappingLabel(formatLocalized(text(QStringLiteral("uninstall.done.helperRequired")), {helperRequired}),
                                             TS::caption, Theme::orange(scheme), resultPage_, 420);
        label->setObjectName(QStringLiteral("uninstall.result.helperRequired"));
        column->addWidget(label, 0, Qt::AlignHCenter);
        auto* button = new StyledButton(StyledButton::Kind::secondary, text(QStringLiteral("uninstall.enableHelper")), resultPage_);
        identify(button, QStringLiteral("uninstall.result.enableHelper"));
        connect(button, &QAbstractButton::clicked, this, [this] { enableHelperAndGuide(); });
        column->addWidget(button, 0, Qt::AlignHCenter);
        resultLayout_->addLayout(column);
    }
    if (store_->resultCount() > 0) {
        WrappingLabel* note = wrappingLabel(text(QStringLiteral("results.trustNote")), TS::caption2, secondary, resultPage_, 420);
        note->setObjectName(QStringLiteral("uninstall.result.trustNote"));
        resultLayout_->addWidget(note, 0, Qt::AlignHCenter);
    }
}

// Bottom bar

void UninstallerView::rebuildBottomBar()
{
    clearLayout(bottomLayout_);
    auto secondaryButton = [this](const QString& key, const QString& name) {
        auto* button = new StyledButton(StyledButton::Kind::secondary, text(key), bottomBar_);
        identify(button, name);
        bottomLayout_->addWidget(button);
        return button;
    };
    switch (store_->phase()) {
    case Phase::apps: {
        QLabel* total = secondaryLabel(
            formatLocalized(text(QStringLiteral("uninstall.appsTotal")), {qint64(store_->apps().size())}), TS::caption, bottomBar_);
        total->setObjectName(QStringLiteral("uninstall.appsTotal"));
        bottomLayout_->addWidget(total);
        if (store_->isLoadingApps() && !store_->apps().isEmpty()) {
            auto* progress = new QWidget(bottomBar_);
            progress->setObjectName(QStringLiteral("uninstall.bottomProgress"));
            auto* row = new QHBoxLayout(progress);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            row->addWidget(spinner(progress, 40, 6));
            row->addWidget(secondaryLabel(UninstallStore::measuringLabel(store_->measuredCount(), store_->totalToMeasure()),
                                          TS::caption, progress));
            bottomLayout_->addWidget(progress);
        }
        bottomLayout_->addStretch(1);
        connect(secondaryButton(QStringLiteral("common.close"), QStringLiteral("uninstall.close")), &QAbstractButton::clicked,
                this, [this] { if (onClose_) onClose_(); });
        break;
    }
    case Phase::scanning:
    case Phase::uninstalling: break;
    case Phase::footprint: {
        connect(secondaryButton(QStringLiteral("results.back"), QStringLiteral("uninstall.back")), &QAbstractButton::clicked,
                this, [this] { store_->backToAppList(); });
        QLabel* summary = secondaryLabel(selectionSummary(), TS::caption, bottomBar_);
        summary->setObjectName(QStringLiteral("uninstall.selected"));
        bottomLayout_->addWidget(summary);
        bottomLayout_->addStretch(1);
        connect(secondaryButton(QStringLiteral("menu.selectAll"), QStringLiteral("uninstall.selectAll")),
                &QAbstractButton::clicked, this, [this] { store_->selectAllEntries(); });
        connect(secondaryButton(QStringLiteral("menu.deselectAll"), QStringLiteral("uninstall.deselectAll")),
                &QAbstractButton::clicked, this, [this] { store_->setSelection(FootprintSelection {}); });
        auto* execute = new StyledButton(StyledButton::Kind::brand, uninstallButtonTitle(), bottomBar_);
        identify(execute, QStringLiteral("uninstall.execute"));
        execute->setEnabled(store_->canUninstall());
        connect(execute, &QAbstractButton::clicked, this, &UninstallerView::executePressed);
        bottomLayout_->addWidget(execute);
        break;
    }
    case Phase::done: {
        bottomLayout_->addStretch(1);
        connect(secondaryButton(QStringLiteral("common.close"), QStringLiteral("uninstall.close")), &QAbstractButton::clicked,
                this, [this] { if (onClose_) onClose_(); });
        auto* back = new StyledButton(StyledButton::Kind::brand, text(QStringLiteral("results.back")), bottomBar_);
        identify(back, QStringLiteral("uninstall.done.back"));
        connect(back, &QAbstractButton::clicked, this, [this] { store_->backToAppList(); });
        bottomLayout_->addWidget(back);
        break;
    }
    }
}

void UninstallerView::rebuild()
{
    rebuildQueued_ = false;
    switch (store_->phase()) {
    case Phase::apps:
        phases_->setCurrentIndex(0);
        rebuildApps();
        break;
    case Phase::scanning:
        phases_->setCurrentIndex(1);
        scanningText_->setText(formatLocalized(text(QStringLiteral("uninstall.scanning")),
                                               {store_->scanningApp() ? store_->scanningApp()->displayName : QString()}));
        break;
    case Phase::footprint:
        phases_->setCurrentIndex(2);
        rebuildFootprint();
        break;
    case Phase::uninstalling:
        phases_->setCurrentIndex(3);
        workingText_->setText(text(QStringLiteral("uninstall.working")));
        break;
    case Phase::done:
        phases_->setCurrentIndex(4);
        rebuildResult();
        break;
    }
    // Lists of other phases let their rows go, so nothing stale stays findable or clickable.
    if (store_->phase() != Phase::apps)
        appList_->setItems({}, {});
    if (store_->phase() != Phase::footprint) {
        footprintList_->setItems({}, {});
        clearLayout(footprintTopLayout_);
    }
    rebuildBottomBar();
}

// Keys, alerts and guides

void UninstallerView::escapePressed()
{
    if (store_->phase() == Phase::apps) {
        if (onClose_)
            onClose_();
    } else if (store_->phase() == Phase::footprint) {
        store_->backToAppList();
    }
}

void UninstallerView::returnPressed()
{
    if (store_->phase() == Phase::done)
        store_->backToAppList();
}

void UninstallerView::executePressed()
{
    if (!store_->canUninstall())
        return;
    if (store_->selectionNeedsHelper())
        openHelperPrompt();
    else
        openConfirm();
}

void UninstallerView::openConfirm()
{
    if (confirmBox_)
        return;
    showConfirm_ = true;
    auto* box = new QMessageBox(this);
    identify(box, QStringLiteral("uninstall.confirm.dialog"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(confirmationTitle());
    box->setText(confirmationTitle());
    box->setInformativeText(confirmationMessage());
    QPushButton* confirm = box->addButton(text(QStringLiteral("results.confirmClean")), QMessageBox::DestructiveRole);
    identify(confirm, QStringLiteral("uninstall.confirm"));
    QPushButton* cancel = box->addButton(text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    identify(cancel, QStringLiteral("uninstall.confirm.cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(confirm, &QPushButton::clicked, this, [this] { store_->confirmUninstall(); });
    connect(box, &QMessageBox::finished, this, [this] { showConfirm_ = false; });
    confirmBox_ = box;
    box->open();
}

void UninstallerView::openHelperPrompt()
{
    if (helperBox_)
        return;
    showHelperPrompt_ = true;
    auto* box = new QMessageBox(this);
    identify(box, QStringLiteral("uninstall.helper.dialog"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(text(QStringLiteral("uninstall.helper.title")));
    box->setText(text(QStringLiteral("uninstall.helper.title")));
    box->setInformativeText(formatLocalized(text(QStringLiteral("uninstall.helper.message")), {store_->selectedAdminCount()}));
    QPushButton* enable = box->addButton(text(QStringLiteral("uninstall.enableHelper")), QMessageBox::AcceptRole);
    identify(enable, QStringLiteral("uninstall.helper.enable"));
    QPushButton* cancel = box->addButton(text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    identify(cancel, QStringLiteral("uninstall.helper.cancel"));
    box->setDefaultButton(enable);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // After the alert has gone, so the guide is not opened over a closing alert.
    connect(enable, &QPushButton::clicked, this, [this] {
        QMetaObject::invokeMethod(this, [this] { enableHelperAndGuide(); }, Qt::QueuedConnection);
    });
    connect(box, &QMessageBox::finished, this, [this] { showHelperPrompt_ = false; });
    helperBox_ = box;
    box->open();
}

void UninstallerView::enableHelperAndGuide()
{
    store_->enableHelper();
    openHelperGuide();
}

void UninstallerView::openFDAGuide()
{
    if (fdaGuide_)
        return;
    showFDAGuide_ = true;
    auto* guide = new FDAGuideView([this] {
        showFDAGuide_ = false;
        if (fdaGuide_) {
            fdaGuide_->hide();
            fdaGuide_->deleteLater();
        }
        store_->refreshAfterActivation();
    }, options_.fdaGuide, this);
    identify(guide, QStringLiteral("uninstall.fdaGuide"));
    guide->setWindowModality(Qt::WindowModal);
    fdaGuide_ = guide;
    guide->open();
}

void UninstallerView::openHelperGuide()
{
    if (helperGuide_)
        return;
    showHelperGuide_ = true;
    auto* guide = new HelperGuideView([this] {
        showHelperGuide_ = false;
        if (helperGuide_) {
            helperGuide_->hide();
            helperGuide_->deleteLater();
        }
        store_->refreshAfterActivation();
    }, options_.helperGuide, this);
    identify(guide, QStringLiteral("uninstall.helperGuide"));
    guide->setWindowModality(Qt::WindowModal);
    helperGuide_ = guide;
    guide->open();
}

}  // namespace tarnwick
