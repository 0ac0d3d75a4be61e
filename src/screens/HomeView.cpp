#include "screens/HomeView.h"

#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "history/HistoryStore.h"
#include "platform/home/AppPaths.h"
#include "platform/home/Defaults.h"
#include "platform/data/Format.h"
#include "promotions/PromotionStore.h"
#include "promotions/ui/PromotionCardView.h"
#include "screens/CardButton.h"
#include "screens/CycleLabels.h"
#include "screens/StorageCard.h"
#include "platform/system/Workers.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

constexpr int sideMargin = 40;
constexpr int rowHeight = 30;

// A child laid out with the screen's side margins and `below` under it.
QWidget* inset(QWidget* content, int above, int below, QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(sideMargin, above, sideMargin, below);
    layout->addWidget(content);
    return holder;
}

}  // namespace

HomeView::HomeView(CleanupStore& store, Dependencies dependencies, QWidget* parent)
    : QWidget(parent), store_(store), deps_(std::move(dependencies))
{
    setObjectName(QStringLiteral("cleanup.phase.home"));
    auto* screen = new QVBoxLayout(this);
    screen->setContentsMargins(0, 0, 0, 0);
    screen->setSpacing(0);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("home.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    column->addLayout(buildHeader(content));

    storage_ = new StorageCard(content);
    storageHolder_ = inset(storage_, 0, 12, content);
    column->addWidget(storageHolder_);

    column->addWidget(buildDeepReleaseCard(content));

    buildFdaCard(content);
    column->addWidget(fdaHolder_);

    categories_ = new QWidget(content);
    categories_->setObjectName(QStringLiteral("home.categories"));
    categoryRows_ = new QVBoxLayout(categories_);
    categoryRows_->setContentsMargins(0, 2, 0, 2);
    categoryRows_->setSpacing(0);
    column->addWidget(inset(categories_, 0, 0, content));

    if (deps_.promotions) {
        promotions_ = new PromotionCardView(*deps_.promotions, languages(), QStringLiteral("home"), content);
        promotionsHolder_ = inset(promotions_, 8, 0, content);
        promotionsHolder_->setObjectName(QStringLiteral("home.promotions"));
        column->addWidget(promotionsHolder_);
        connect(deps_.promotions, &PromotionStore::itemsChanged, this, &HomeView::render);
        connect(deps_.promotions, &PromotionStore::dismissedIDsChanged, this, &HomeView::render);
    }
    column->addStretch(1);
    scroll->setWidget(content);
    screen->addWidget(scroll, 1);
    screen->addSpacing(12);

    screen->addLayout(buildScanArea());

    // Return starts a scan as the default button would, wherever the window's focus is: after a screen change it
    // often rests on nothing or on the toolbar. Hidden screens' shortcuts do not compete.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, scan_, &QAbstractButton::click);
    }

    diskSnapshot_ = (deps_.diskSnapshot ? deps_.diskSnapshot : &DiskSpace::snapshot)(homeFolder());

    watchChanges();
    rebuildCategories();
}

QVBoxLayout* HomeView::buildHeader(QWidget* content)
{
    auto* header = new QVBoxLayout;
    header->setContentsMargins(0, 28, 0, 16);
    header->setSpacing(8);
    icon_ = new QLabel(content);
    icon_->setObjectName(QStringLiteral("home.icon"));
    icon_->setFixedSize(56, 56);
    header->addWidget(icon_, 0, Qt::AlignHCenter);
    title_ = CycleLabels::label(content, QStringLiteral("home.title"), Theme::TextStyle::largeTitle, QFont::Bold);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    header->addWidget(title_);
    subtitle_ = CycleLabels::label(content, QStringLiteral("home.subtitle"), Theme::TextStyle::subheadline);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    header->addWidget(subtitle_);
    return header;
}

QWidget* HomeView::buildDeepReleaseCard(QWidget* content)
{
    deepRelease_ = new CardButton(12, content);
    deepRelease_->setObjectName(QStringLiteral("home.deepRelease"));
    deepRelease_->row()->setContentsMargins(14, 11, 14, 11);
    deepRelease_->row()->setSpacing(12);
    deepIcon_ = new QLabel(deepRelease_);
    deepIcon_->setFixedWidth(30);
    deepIcon_->setAlignment(Qt::AlignCenter);
    deepRelease_->row()->addWidget(deepIcon_);
    auto* deepTexts = new QVBoxLayout;
    deepTexts->setSpacing(2);
    deepTitle_ = CycleLabels::label(deepRelease_, QStringLiteral("home.deepRelease.title"), Theme::TextStyle::headline);
    deepSubtitle_ = CycleLabels::wrappingLabel(deepRelease_, QStringLiteral("home.deepRelease.subtitle"),
                                               Theme::TextStyle::caption);
    deepTexts->addWidget(deepTitle_);
    deepTexts->addWidget(deepSubtitle_);
    deepRelease_->row()->addLayout(deepTexts, 1);
    deepRelease_->row()->addSpacing(8);
    deepChevron_ = new QLabel(deepRelease_);
    deepRelease_->row()->addWidget(deepChevron_);
    connect(deepRelease_, &QAbstractButton::clicked, this, [this] {
        if (deps_.openDeepClean)
            deps_.openDeepClean(window());
    });
    return inset(deepRelease_, 0, 12, content);
}

void HomeView::buildFdaCard(QWidget* content)
{
    fdaCard_ = new CardButton(8, content);
    fdaCard_->setObjectName(QStringLiteral("home.fdaCard"));
    fdaCard_->row()->setContentsMargins(12, 9, 12, 9);
    fdaCard_->row()->setSpacing(8);
    fdaIcon_ = new QLabel(fdaCard_);
    fdaSummary_ = CycleLabels::label(fdaCard_, QStringLiteral("home.fdaSummary"), Theme::TextStyle::callout);
    fdaAction_ =
        CycleLabels::label(fdaCard_, QStringLiteral("home.fdaAction"), Theme::TextStyle::callout, QFont::Medium);
    fdaChevron_ = new QLabel(fdaCard_);
    fdaCard_->row()->addWidget(fdaIcon_);
    fdaCard_->row()->addWidget(fdaSummary_, 1);
    fdaCard_->row()->addSpacing(8);
    fdaCard_->row()->addWidget(fdaAction_);
    fdaCard_->row()->addWidget(fdaChevron_);
    connect(fdaCard_, &QAbstractButton::clicked, this, &HomeView::openFDAGuide);
    fdaHolder_ = inset(fdaCard_, 0, 12, content);
}

QVBoxLayout* HomeView::buildScanArea()
{
    auto* scanArea = new QVBoxLayout;
    scanArea->setContentsMargins(0, 0, 0, 24);
    scanArea->setSpacing(8);
    scan_ = new StyledButton(StyledButton::Kind::brand, QString(), this);
    scan_->setObjectName(QStringLiteral("home.scan"));
    scan_->setMinimumWidth(240);
    connect(scan_, &QAbstractButton::clicked, this, [this] { store_.startScan(); });
    scanArea->addWidget(scan_, 0, Qt::AlignHCenter);
    scanHint_ = CycleLabels::label(this, QStringLiteral("home.scanHint"), Theme::TextStyle::caption);
    scanHint_->setAlignment(Qt::AlignCenter);
    scanHint_->setWordWrap(true);
    scanArea->addWidget(scanHint_);
    return scanArea;
}

void HomeView::watchChanges()
{
    connect(&store_, &CleanupStore::stateChanged, this, &HomeView::rebuildCategories);
    // Figures measured before a clean or an uninstall are stale once the loader forgets them.
    connect(&categoriesLoader(), &SystemCategoriesLoader::invalidated, this, [this] {
        if (isVisible())
            loadCategories();
    });
    if (deps_.history) {
        connect(deps_.history, &HistoryStore::scansChanged, this, &HomeView::render);
        connect(deps_.history, &HistoryStore::cleanupEventsChanged, this, &HomeView::render);
    }
    connect(&languages(), &LanguageStore::tokenChanged, this, [this] { rebuildCategories(); });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive)
            refreshDisk();
    });
}

HomeView::~HomeView() = default;

std::function<void(QWidget* parent)> HomeView::windowModalOpener(std::function<QWidget*(QWidget* parent)> make)
{
    return [make = std::move(make)](QWidget* parent) {
        QWidget* window = make(parent);
        if (!window)
            return;
        window->setWindowFlag(Qt::Window, true);
        window->setWindowModality(Qt::WindowModal);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->show();
    };
}

LanguageStore& HomeView::languages() const
{
    return deps_.languages ? *deps_.languages : LanguageStore::shared();
}

Defaults& HomeView::defaults() const
{
    return deps_.defaults ? *deps_.defaults : Defaults::standard();
}

SystemCategoriesLoader& HomeView::categoriesLoader() const
{
    return deps_.categories ? *deps_.categories : SystemCategoriesLoader::shared();
}

QString HomeView::homeFolder() const
{
    return deps_.homeFolder ? deps_.homeFolder() : AppPaths::homeFolder();
}

int HomeView::fdaRequiredItemCount() const
{
    if (store_.state().fdaGranted)
        return 0;
    int count = 0;
    const CleanupQueries queries = store_.queries();
    for (const RuleCategory& category : queries.sortedCategories())
        for (const RuleItem& item : queries.applicableItems(category))
            if (item.requires_ == PermissionTier::fda)
                ++count;
    return count;
}

qint64 HomeView::cleanableBytes() const
{
    // What the last scan found less what was cleaned since: after a clean the bar shows what is left.
    return deps_.history ? deps_.history->cleanableBytes() : 0;
}

void HomeView::refreshDisk()
{
    diskSnapshot_ = (deps_.diskSnapshot ? deps_.diskSnapshot : &DiskSpace::snapshot)(homeFolder());
    render();
}

void HomeView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refreshDisk();
    loadCategories();
}

void HomeView::loadCategories()
{
    QFuture<SystemCategories> future = deps_.loadCategories ? deps_.loadCategories() : categoriesLoader().load();
    // The loader runs on when the screen goes; only a living screen takes its answer.
    whenReady(future, this, [this](const SystemCategories& categories) {
        systemCategories_ = categories;
        render();
    });
}

void HomeView::rebuildCategories()
{
    while (QLayoutItem* item = categoryRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const CleanupQueries queries = store_.queries();
    const QList<RuleCategory> categories = queries.sortedCategories();
    const QString language = queries.rulesLanguage();
    const LanguageStore::Table& texts = languages().bundle();
    for (const RuleCategory& category : categories) {
        auto* row = new QWidget(categories_);
        row->setObjectName(QStringLiteral("home.category.") + category.id);
        row->setFixedHeight(rowHeight);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(10, 0, 10, 0);
        line->setSpacing(10);
        auto* symbol = new QLabel(row);
        symbol->setFixedWidth(18);
        symbol->setAlignment(Qt::AlignCenter);
        Symbols::setSymbol(symbol, RuleCategory::symbolName(category.id), 15, Theme::brandAccent(this));
        line->addWidget(symbol);
        QLabel* title = CycleLabels::label(row, row->objectName() + QStringLiteral(".title"), Theme::TextStyle::body);
        title->setText(store_.state().rules.localizedText(category.titleKey, language));
        line->addWidget(title, 1);
        QLabel* count =
            CycleLabels::label(row, row->objectName() + QStringLiteral(".count"), Theme::TextStyle::callout);
        const qlonglong items = queries.applicableItems(category).size();
        count->setText(formatLocalized(texts.plural(QStringLiteral("home.categoryCount"), items), {items}));
        CycleLabels::setTextColor(count, Theme::secondary(palette()));
        line->addWidget(count);
        categoryRows_->addWidget(row);
    }
    categories_->setFixedHeight(int(categories.size()) * rowHeight + 4);
    render();
}

void HomeView::render()
{
    const LanguageStore::Table& texts = languages().bundle();
    const QColor accent = Theme::brandAccent(this);
    const QColor secondary = Theme::secondary(palette());
    const ColorScheme scheme = Theme::colorScheme(this);

    const QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull())
        Symbols::setSymbol(icon_, QStringLiteral("trash.slash.circle.fill"), 56, accent);
    else
        icon_->setPixmap(appIcon.pixmap(QSize(56, 56), devicePixelRatioF()));
    title_->setText(texts.text(QStringLiteral("home.title")));
    subtitle_->setText(texts.text(QStringLiteral("home.subtitle")));
    CycleLabels::setTextColor(subtitle_, secondary);

    const bool hasCard = diskSnapshot_ && diskSnapshot_->totalBytes > 0;
    storageHolder_->setVisible(hasCard);
    if (hasCard) {
        StorageCard::Inputs inputs;
        inputs.snapshot = *diskSnapshot_;
        inputs.cleanableBytes = cleanableBytes();
        inputs.categories = systemCategories_;
        const QString home = homeFolder();
        inputs.volumeName = deps_.volumeName ? deps_.volumeName(home) : DiskSpace::volumeName(home);
        storage_->show(inputs, texts);
    }

    deepRelease_->setFill(Theme::withOpacity(accent, 0.07));
    Symbols::setSymbol(deepIcon_, QStringLiteral("externaldrive.badge.plus"), 22, accent);
    deepTitle_->setText(texts.text(QStringLiteral("home.deepRelease.title")));
    deepSubtitle_->setText(texts.text(QStringLiteral("home.deepRelease.subtitle")));
    CycleLabels::setTextColor(deepSubtitle_, secondary);
    Symbols::setSymbol(deepChevron_, QStringLiteral("chevron.right"), 10, secondary);

    const int fdaCount = fdaRequiredItemCount();
    fdaHolder_->setVisible(fdaCount >= 1);
    fdaCard_->setFill(Theme::withOpacity(Theme::orange(scheme), 0.1));
    Symbols::setSymbol(fdaIcon_, QStringLiteral("lock.shield"), 14, Theme::orange(scheme));
    fdaSummary_->setText(
        formatLocalized(texts.plural(QStringLiteral("home.fdaSummary"), fdaCount), {qlonglong(fdaCount)}));
    fdaAction_->setText(texts.text(QStringLiteral("home.fdaAction")));
    CycleLabels::setTextColor(fdaAction_, accent);
    Symbols::setSymbol(fdaChevron_, QStringLiteral("chevron.right"), 10, secondary);

    if (promotionsHolder_) {
        const bool show =
            defaults().boolValue(hasCompletedFirstCleanKey) && !deps_.promotions->visibleItems().isEmpty();
        promotionsHolder_->setVisible(show);
    }

    scan_->setText(texts.text(QStringLiteral("home.scan")));
    scanHint_->setText(texts.text(QStringLiteral("home.scanHint")));
    CycleLabels::setTextColor(scanHint_, secondary);
}

void HomeView::openFDAGuide()
{
    if (fdaGuide_)
        return;
    FDAGuideView::Options options = deps_.fdaGuide;
    if (!options.languages)
        options.languages = &languages();
    fdaGuide_ = new FDAGuideView([this] { closeFDAGuide(); }, options, this);
    fdaGuide_->setWindowModality(Qt::WindowModal);
    fdaGuide_->open();
}

void HomeView::closeFDAGuide()
{
    if (!fdaGuide_)
        return;
    FDAGuideView* guide = fdaGuide_;
    fdaGuide_ = nullptr;
    guide->hide();
    guide->deleteLater();
}

void HomeView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        rebuildCategories();
}

}  // namespace tarnwick
