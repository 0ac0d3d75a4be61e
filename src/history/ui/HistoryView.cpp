#include "history/ui/HistoryView.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "history/HistoryStore.h"
#include "history/ui/HistoryOverviewSection.h"
#include "history/ui/HistoryRecordsSection.h"
#include "history/ui/HistoryTabButton.h"
#include "history/ui/HistoryWidgets.h"
#include "scan/SizeAccountant.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tarnwick {

using namespace HistoryWidgets;
using TS = Theme::TextStyle;

namespace {

struct SectionInfo {
    HistoryView::HistorySection section;
    const char* titleKey;
    bool plainLookup;
    const char* symbol;
};
const SectionInfo sectionInfo[] = {
    {HistoryView::HistorySection::overview, "history.overview", false, "chart.xyaxis.line"},
    {HistoryView::HistorySection::scans, "history.scanRecords", true, "magnifyingglass"},
    {HistoryView::HistorySection::cleanups, "history.cleanupRecords", true, "trash"},
};

QPointer<HistoryView>& openWindow()
{
    static QPointer<HistoryView> window;
    return window;
}

}  // namespace

QString HistoryView::rawValue(HistorySection section)
{
    switch (section) {
    case HistorySection::overview: return QStringLiteral("overview");
    case HistorySection::scans: return QStringLiteral("scans");
    case HistorySection::cleanups: return QStringLiteral("cleanups");
    }
    return {};
}

QString HistoryView::rawValue(Metric metric)
{
    return metric == Metric::scannedItems ? QStringLiteral("scannedItems") : QStringLiteral("freeSpace");
}

QString HistoryView::signedSizeText(qint64 delta)
{
    if (delta == 0)
        return QStringLiteral("0");
    // The magnitude of the most negative value does not fit; it is one byte short of nothing readable.
    const qint64 magnitude = delta == std::numeric_limits<qint64>::min() ? std::numeric_limits<qint64>::max()
                             : delta < 0                                 ? -delta
                                                                         : delta;
    return (delta > 0 ? u'+' : u'-') + SizeAccountant::format(magnitude).text();
}

HistoryView::HistoryView(HistoryStore& store, LanguageStore& languages, QWidget* parent)
    : QWidget(parent), store_(store), languages_(languages)
{
    setObjectName(QStringLiteral("history"));
    setMinimumSize(700, 560);
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    connect(&store_, &HistoryStore::changed, this, &HistoryView::rebuild);
    connect(&languages_, &LanguageStore::tokenChanged, this, &HistoryView::languageChanged);
    rebuild();
}

HistoryView* HistoryView::open(HistoryStore& store, LanguageStore& languages)
{
    QPointer<HistoryView>& window = openWindow();
    if (!window) {
        window = new HistoryView(store, languages);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->resize(defaultWidth, defaultHeight);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), window->size());
            frame.moveCenter(screen->availableGeometry().center());
            window->move(frame.topLeft());
        }
    }
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void HistoryView::languageChanged()
{
    section_ = HistorySection::overview;
    metric_ = Metric::scannedItems;
    setShowReset(false);
    rebuild();
}

void HistoryView::setSelectedSection(HistorySection section)
{
    section_ = section;
    showSection();
}

void HistoryView::setMetric(Metric metric)
{
    if (metric == metric_)
        return;
    metric_ = metric;
    rebuildOverview();
}

void HistoryView::setShowReset(bool show)
{
    if (show == showReset_)
        return;
    showReset_ = show;
    if (!show) {
        if (confirmation_) {
            QMessageBox* box = confirmation_;
            confirmation_ = nullptr;
            box->close();
            box->deleteLater();
        }
        return;
    }
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("history.reset.confirmation"));
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setText(plain(languages_, QStringLiteral("history.reset.title")));
    box->setInformativeText(plain(languages_, QStringLiteral("history.reset.message")));
    box->setWindowTitle(plain(languages_, QStringLiteral("history.reset.title")));
    QPushButton* confirm =
        box->addButton(plain(languages_, QStringLiteral("history.reset.confirm")), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("history.reset.confirm"));
    HistoryWidgets::setTextColor(confirm, Theme::red(Theme::colorScheme(palette())));
    QPalette confirmPalette = confirm->palette();
    confirmPalette.setColor(QPalette::ButtonText, Theme::red(Theme::colorScheme(palette())));
    confirm->setPalette(confirmPalette);
    QPushButton* cancel = box->addButton(plain(languages_, QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("history.reset.cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::finished, this, [this, box, confirm] {
        if (box != confirmation_)
            return;
        confirmationFinished(box->clickedButton() == confirm);
    });
    confirmation_ = box;
    box->open();
}

void HistoryView::confirmationFinished(bool confirmed)
{
    // Either button closes the confirmation; only the destructive one resets.
    QMessageBox* box = confirmation_;
    confirmation_ = nullptr;
    showReset_ = false;
    if (box)
        box->deleteLater();
    if (confirmed)
        store_.reset();
}

void HistoryView::rebuild()
{
    setWindowTitle(plain(languages_, QStringLiteral("history.title")));
    setLayoutDirection(languages_.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);

    const int overviewScroll = overviewScroll_ ? overviewScroll_->verticalScrollBar()->value() : 0;
    discard(content_);
    tabs_.clear();
    content_ = new QWidget;
    layout_->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    const QPalette pal = palette();

    column->addWidget(buildHeader(pal));

    if (store_.storageStatus() == HistoryStore::StorageStatus::needsReset) {
        column->addWidget(new HistoryStorageResetBanner(languages_, [this] { setShowReset(true); }));
    }

    column->addWidget(buildTabBar());

    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    setTextColor(divider, Theme::withOpacity(Theme::primary(pal), 0.12));
    column->addWidget(divider);

    // Sections.
    sections_ = new QStackedWidget;
    sections_->setObjectName(QStringLiteral("history.sections"));
    overviewScroll_ = new QScrollArea;
    overviewScroll_->setObjectName(QStringLiteral("history.overview.scroll"));
    overviewScroll_->setWidgetResizable(true);
    overviewScroll_->setFrameShape(QFrame::NoFrame);
    overviewScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    overviewScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    styleScrollBar(overviewScroll_);
    sections_->addWidget(overviewScroll_);
    sections_->addWidget(new HistoryRecordsSection(HistoryRecordsSection::Kind::scans, store_, languages_));
    sections_->addWidget(new HistoryRecordsSection(HistoryRecordsSection::Kind::cleanups, store_, languages_));
    column->addWidget(sections_, 1);
    rebuildOverview();
    overviewScroll_->verticalScrollBar()->setValue(overviewScroll);

    if (store_.lastWriteFailed()) {
        QWidget* notice = symbolLabel(QStringLiteral("exclamationmark.triangle"),
                                      plain(languages_, QStringLiteral("history.writeFailed")), TS::caption,
                                      QFont::Normal, Theme::red(Theme::colorScheme(pal)));
        notice->setObjectName(QStringLiteral("history.writeFailed"));
        notice->layout()->setContentsMargins(8, 8, 8, 8);
        column->addWidget(notice, 0, Qt::AlignHCenter);
    }
    showSection();
    // A store change arrives while the window is open: lay the new content out now, not on a later pass.
    content_->show();
    layout_->activate();
}

// The title with its symbol and subtitle, and the close button.
QWidget* HistoryView::buildHeader(const QPalette& pal)
{
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("history.header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 16, 20, 16);
    headerRow->setSpacing(12);
    headerRow->addWidget(symbol(QStringLiteral("clock.arrow.circlepath"), TS::title2, Theme::brandAccent(this)), 0,
                         Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    QLabel* title =
        label(plain(languages_, QStringLiteral("history.title")), TS::title2, QFont::Bold, Theme::primary(pal));
    title->setObjectName(QStringLiteral("history.title"));
    titles->addWidget(title);
    QLabel* subtitle = wrappingLabel(fallback(languages_, QStringLiteral("history.subtitle")), TS::caption,
                                     QFont::Normal, Theme::secondary(pal));
    subtitle->setObjectName(QStringLiteral("history.subtitle"));
    titles->addWidget(subtitle);
    headerRow->addLayout(titles, 1);
    headerRow->addSpacing(16);
    auto* close = new StyledButton(StyledButton::Kind::secondary, plain(languages_, QStringLiteral("common.close")));
    close->setObjectName(QStringLiteral("history.close"));
    close->setSymbol(QStringLiteral("xmark"));
    close->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(close, &QAbstractButton::clicked, this, [this] { window()->close(); });
    headerRow->addWidget(close, 0, Qt::AlignVCenter);
    return header;
}

// One tab per section.
QWidget* HistoryView::buildTabBar()
{
    auto* tabBar = new QWidget;
    tabBar->setObjectName(QStringLiteral("history.tabs"));
    auto* tabRow = new QHBoxLayout(tabBar);
    tabRow->setContentsMargins(20, 0, 20, 14);
    tabRow->setSpacing(8);
    for (const SectionInfo& info : sectionInfo) {
        const QString key = QString::fromLatin1(info.titleKey);
        auto* tab = new HistoryTabButton(info.plainLookup ? plain(languages_, key) : fallback(languages_, key),
                                         QString::fromLatin1(info.symbol));
        tab->setObjectName(QStringLiteral("history.tab.") + rawValue(info.section));
        connect(tab, &QAbstractButton::clicked, this, [this, section = info.section] { setSelectedSection(section); });
        tabs_.append(tab);
        tabRow->addWidget(tab, 1);
    }
    return tabBar;
}

void HistoryView::rebuildOverview()
{
    if (!overviewScroll_)
        return;
    const int scroll = overviewScroll_->verticalScrollBar()->value();
    QWidget* old = overviewScroll_->takeWidget();
    discard(old);
    overviewScroll_->setWidget(
        new HistoryOverviewSection(store_, languages_, metric_, [this](Metric m) { setMetric(m); }));
    overviewScroll_->verticalScrollBar()->setValue(scroll);
}

void HistoryView::showSection()
{
    for (int i = 0; i < tabs_.size(); ++i)
        tabs_[i]->setSelected(sectionInfo[i].section == section_);
    if (sections_)
        sections_->setCurrentIndex(int(section_));
}

}  // namespace tarnwick
