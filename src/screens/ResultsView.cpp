#include "screens/ResultsView.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

#include "cleanup/CleanupStore.h"
#include "cleanup/ui/FDAGuideView.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"
#include "platform/gui/Launcher.h"
#include "scan/SizeAccountant.h"
#include "screens/CleanupReviewSheet.h"

namespace tarnwick {

namespace {

QColor secondary()
{
    return Theme::secondary(QApplication::palette());
}
QColor orange()
{
    return Theme::orange(Theme::colorScheme(QApplication::palette()));
}

}  // namespace

ResultsView::ResultsView(CleanupStore& store, QWidget* parent) : ResultsView(store, Options{}, parent) {}

ResultsView::ResultsView(CleanupStore& store, Options options, QWidget* parent)
    : QWidget(parent), store_(store), options_(std::move(options)),
      launcher_(options_.launcher ? *options_.launcher : Launcher::system()),
      languages_(options_.languages ? *options_.languages : LanguageStore::shared())
{
    setObjectName(QStringLiteral("results.view"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(buildHeader());
    pages_ = new QStackedWidget;
    pages_->addWidget(buildEmptyPage());
    pages_->addWidget(buildResultsPage());
    pages_->addWidget(buildSkippedPage());
    v->addWidget(pages_, 1);

    // Ctrl+[ as the Mac has it, and the keys a Linux desktop goes back with. A sheet over the window takes
    // Escape for itself.
    for (const QKeySequence& key : {QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), QKeySequence(Qt::ALT | Qt::Key_Left),
                                    QKeySequence(Qt::Key_Escape)}) {
        auto* backKey = new QShortcut(key, this);
        connect(backKey, &QShortcut::activated, this, [this] {
            if (back_->isVisible())
                store_.reset();
        });
    }
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, &ResultsView::pressReturn);
    }
    wasInResults_ = store_.state().phase == CleanupStore::Phase::results;
    connect(&store_, &CleanupStore::stateChanged, this, [this] {
        const bool inResults = store_.state().phase == CleanupStore::Phase::results;
        // Entering the phase again starts the screen afresh.
        if (inResults && !wasInResults_)
            resetState();
        wasInResults_ = inResults;
        scheduleRender();
    });
    connect(&languages_, &LanguageStore::languageChanged, this, &ResultsView::resetState);
    render();
}

ResultsView::~ResultsView()
{
    delete sheet_.data();
    delete guide_.data();
}

QString ResultsView::text(const char* key) const
{
    return languages_.bundle().text(QString::fromLatin1(key));
}

ResultsRows::Context ResultsView::rowContext()
{
    return ResultsRows::Context{
        store_, languages_, launcher_, state_, [this] { scheduleRender(); }, [this] { setShowFDAGuide(true); }};
}

ResultsView::Layout ResultsView::layoutFor(qint64 totalBytes, bool nothingSkipped)
{
    if (totalBytes == 0 && nothingSkipped)
        return Layout::empty;
    return totalBytes != 0 ? Layout::results : Layout::skipped;
}

qint64 ResultsView::totalBytes() const
{
    qint64 total = 0;
    for (const auto& result : store_.state().results) {
        for (const auto& file : result.matches)
            total += file.reclaimableBytes;
    }
    return total;
}

ResultsView::Layout ResultsView::currentLayout() const
{
    return layoutFor(totalBytes(), store_.state().scanSkippedTitles.isEmpty());
}

QList<RuleItem> ResultsView::listedItems(const RuleCategory& category) const
{
    QList<RuleItem> listed;
    const CleanupQueries queries = store_.queries();
    for (const RuleItem& item : queries.applicableItems(category)) {
        if (queries.itemBytes(item.id) > 0) {
            listed.append(item);
            continue;
        }
        // The store counts an item with no result at all as empty; the list shows only items the scan
        // actually read and found empty.
        const auto actions = queries.plannedActions(item);
        const bool scanned = std::any_of(actions.begin(), actions.end(),
                                         [&](const RuleAction& a) { return queries.result(a.id).has_value(); });
        if (scanned && queries.isItemEmpty(item))
            listed.append(item);
    }
    return listed;
}

bool ResultsView::isItemVisible(const RuleItem& item) const
{
    const CleanupQueries queries = store_.queries();
    if (state_.showOnlyChecked && !store_.state().checked.containsAny(queries.plannedActionIDs(item)))
        return false;
    const QString query = state_.searchText.trimmed();
    if (query.isEmpty())
        return true;
    return store_.state()
        .rules.localizedText(item.titleKey, queries.rulesLanguage())
        .contains(query, Qt::CaseInsensitive);
}

QList<RuleItem> ResultsView::visibleItems(const RuleCategory& category) const
{
    QList<RuleItem> visible;
    for (const RuleItem& item : listedItems(category)) {
        if (isItemVisible(item))
            visible.append(item);
    }
    QList<std::pair<qint64, RuleItem>> keyed;
    for (const RuleItem& item : visible)
        keyed.append({store_.queries().itemBytes(item.id), item});
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    visible.clear();
    for (const auto& [bytes, item] : keyed)
        visible.append(item);
    return visible;
}

bool ResultsView::hasVisibleItems() const
{
    const auto categories = store_.queries().sortedCategories();
    return std::any_of(categories.begin(), categories.end(),
                       [&](const RuleCategory& c) { return !visibleItems(c).isEmpty(); });
}

QWidget* ResultsView::buildHeader()
{
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("results.header"));
    auto* h = new QHBoxLayout(header);
    h->setContentsMargins(28, 14, 28, 14);
    h->setSpacing(12);
    back_ = new StyledButton(StyledButton::Kind::secondary);
    back_->setObjectName(QStringLiteral("results.back"));
    back_->setSymbol(QStringLiteral("chevron.left"));
    connect(back_, &QAbstractButton::clicked, this, [this] { store_.reset(); });
    h->addWidget(back_);
    title_ = Kit::label(QString(), Theme::TextStyle::title2, Theme::primary(QApplication::palette()), QFont::Bold);
    title_->setObjectName(QStringLiteral("results.title"));
    h->addWidget(title_);
    h->addStretch(1);
    return header;
}

QWidget* ResultsView::buildEmptyPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("results.emptyPage"));
    auto* v = new QVBoxLayout(page);
    v->setSpacing(12);
    v->addStretch(1);
    v->addWidget(Kit::symbol(QStringLiteral("sparkles"), 40, Theme::brandAccent()), 0, Qt::AlignHCenter);
    emptyTitle_ = Kit::label(QString(), Theme::TextStyle::title3, Theme::primary(QApplication::palette()), QFont::Bold);
    emptyTitle_->setObjectName(QStringLiteral("results.empty.title"));
    v->addWidget(emptyTitle_, 0, Qt::AlignHCenter);
    emptySub_ = Kit::label(QString(), Theme::TextStyle::subheadline, secondary());
    emptySub_->setObjectName(QStringLiteral("results.empty.sub"));
    v->addWidget(emptySub_, 0, Qt::AlignHCenter);
    v->addSpacing(8);
    emptyHome_ = new StyledButton(StyledButton::Kind::brand);
    emptyHome_->setObjectName(QStringLiteral("results.emptyBackHome"));
    connect(emptyHome_, &QAbstractButton::clicked, this, [this] { store_.reset(); });
    v->addWidget(emptyHome_, 0, Qt::AlignHCenter);
    v->addStretch(1);
    return page;
}

QWidget* ResultsView::buildSkippedPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("results.skippedPage"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(28, 0, 28, 0);
    v->setSpacing(12);
    v->addStretch(1);
    v->addWidget(Kit::symbol(QStringLiteral("exclamationmark.triangle.fill"), 40, orange()), 0, Qt::AlignHCenter);
    skippedLabel_ = Kit::label(QString(), Theme::TextStyle::subheadline, orange());
    skippedLabel_->setObjectName(QStringLiteral("results.scanSkipped"));
    skippedLabel_->setWordWrap(true);
    skippedLabel_->setAlignment(Qt::AlignHCenter);
    v->addWidget(skippedLabel_);
    v->addSpacing(8);
    skippedHome_ = new StyledButton(StyledButton::Kind::brand);
    skippedHome_->setObjectName(QStringLiteral("results.skippedBackHome"));
    connect(skippedHome_, &QAbstractButton::clicked, this, [this] { store_.reset(); });
    v->addWidget(skippedHome_, 0, Qt::AlignHCenter);
    v->addStretch(1);
    return page;
}

QWidget* ResultsView::buildResultsPage()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("results.resultsPage"));
    auto* v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    v->addLayout(buildSummary());
    v->addLayout(buildFilters());

    list_ = new QScrollArea;
    list_->setObjectName(QStringLiteral("results.list"));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    v->addWidget(list_, 1);

    v->addWidget(buildBottomBar());
    return page;
}

// The summary line and, under it, the line about what the scan skipped.
QVBoxLayout* ResultsView::buildSummary()
{
    auto* summaryBox = new QVBoxLayout;
    summaryBox->setSpacing(4);
    summaryBox->setContentsMargins(28, 0, 28, 8);
    summary_ = Kit::label(QString(), Theme::TextStyle::caption, secondary());
    summary_->setObjectName(QStringLiteral("results.summary"));
    summaryBox->addWidget(summary_, 0, Qt::AlignHCenter);
    skippedLine_ = new QWidget;
    skippedLine_->setObjectName(QStringLiteral("results.skippedLine"));
    auto* sl = new QHBoxLayout(skippedLine_);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->setSpacing(4);
    sl->addStretch(1);
    sl->addWidget(Kit::symbol(QStringLiteral("exclamationmark.triangle"), 12, orange()), 0, Qt::AlignTop);
    auto* skippedText = new WrappingLabel;
    skippedText->setFont(Theme::font(Theme::TextStyle::caption));
    QPalette orangeText = skippedText->palette();
    orangeText.setColor(QPalette::WindowText, orange());
    skippedText->setPalette(orangeText);
    skippedText->setMaximumWidth(760);
    skippedLineText_ = skippedText;
    skippedLineText_->setObjectName(QStringLiteral("results.skippedLine.text"));
    sl->addWidget(skippedLineText_);
    sl->addStretch(1);
    summaryBox->addWidget(skippedLine_);
    return summaryBox;
}

// The search field and the "only selected" filter.
QHBoxLayout* ResultsView::buildFilters()
{
    auto* filters = new QHBoxLayout;
    filters->setContentsMargins(28, 0, 28, 8);
    filters->setSpacing(12);
    auto* searchBox =
        new RoundedPanel(Theme::withOpacity(Theme::primary(QApplication::palette()), 0.05), Qt::transparent, 7);
    searchBox->setMaximumWidth(320);
    auto* sb = new QHBoxLayout(searchBox);
    sb->setContentsMargins(8, 5, 8, 5);
    sb->setSpacing(6);
    sb->addWidget(Kit::symbol(QStringLiteral("magnifyingglass"), 13, secondary()));
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("results.search"));
    search_->setFrame(false);
    search_->setAttribute(Qt::WA_MacShowFocusRect, false);
    search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        state_.searchText = text;
        scheduleRender();
    });
    sb->addWidget(search_, 1);
    searchClear_ = new QToolButton;
    searchClear_->setObjectName(QStringLiteral("results.searchClear"));
    searchClear_->setAutoRaise(true);
    searchClear_->setIcon(
        QIcon(Symbols::pixmap(QStringLiteral("xmark.circle.fill"), 13, secondary(), qApp->devicePixelRatio())));
    searchClear_->setIconSize(QSize(13, 13));
    searchClear_->setFixedSize(18, 18);
    connect(searchClear_, &QToolButton::clicked, this, [this] { search_->clear(); });
    sb->addWidget(searchClear_);
    filters->addWidget(searchBox, 1);
    onlySelected_ = new QCheckBox;
    onlySelected_->setObjectName(QStringLiteral("results.onlySelected"));
    onlySelected_->setFont(Theme::font(Theme::TextStyle::caption));
    connect(onlySelected_, &QCheckBox::toggled, this, [this](bool on) {
        state_.showOnlyChecked = on;
        scheduleRender();
    });
    filters->addWidget(onlySelected_);
    filters->addStretch(1);
    return filters;
}

// The note, the select-recommended link, the selected size and the clean button.
QWidget* ResultsView::buildBottomBar()
{
    auto* bottom = new QWidget;
    bottom->setObjectName(QStringLiteral("results.bottomBar"));
    auto* b = new QHBoxLayout(bottom);
    b->setContentsMargins(28, 14, 28, 14);
    b->setSpacing(16);
    auto* note = new QWidget;
    note->setObjectName(QStringLiteral("results.note"));
    auto* n = new QHBoxLayout(note);
    n->setContentsMargins(0, 0, 0, 0);
    n->setSpacing(4);
    noteIcon_ = new QLabel;
    n->addWidget(noteIcon_);
    noteText_ = Kit::label(QString(), Theme::TextStyle::caption, secondary());
    noteText_->setObjectName(QStringLiteral("results.note.text"));
    n->addWidget(noteText_);
    b->addWidget(note);
    b->addStretch(1);
    selectAll_ = new QPushButton;
    selectAll_->setObjectName(QStringLiteral("results.selectAllRecommended"));
    selectAll_->setFlat(true);
    selectAll_->setAutoDefault(false);
    selectAll_->setCursor(Qt::PointingHandCursor);
    selectAll_->setFont(Theme::font(Theme::TextStyle::caption));
    selectAll_->setStyleSheet(
        QStringLiteral("QPushButton { border: none; color: %1; }").arg(Theme::brandAccent().name(QColor::HexArgb)));
    connect(selectAll_, &QPushButton::clicked, this, [this] { store_.selectRecommended(); });
    b->addWidget(selectAll_);
    badge_ = new RoundedPanel;
    badge_->setObjectName(QStringLiteral("results.selectedSize"));
    auto* bl = new QHBoxLayout(badge_);
    bl->setContentsMargins(8, 4, 8, 4);
    badgeText_ = Kit::label(QString(), Theme::TextStyle::headline, Theme::primary(QApplication::palette()));
    badgeText_->setObjectName(QStringLiteral("results.selectedSize.text"));
    bl->addWidget(badgeText_);
    b->addWidget(badge_);
    cleanNow_ = new StyledButton(StyledButton::Kind::brand);
    cleanNow_->setObjectName(QStringLiteral("results.cleanNow"));
    connect(cleanNow_, &QAbstractButton::clicked, this, [this] { setShowConfirm(true); });
    b->addWidget(cleanNow_);
    return bottom;
}

QString ResultsView::skippedText() const
{
    return formatLocalized(languages_.localized(QStringLiteral("results.scanSkipped")),
                           {store_.state().scanSkippedTitles.join(QStringLiteral(", "))});
}

void ResultsView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange)
        return;
    // The rows' symbols are pictures tinted when built, and a field with a style sheet keeps the
    // placeholder colour it was polished with.
    search_->setStyleSheet(search_->styleSheet());
    scheduleRender();
}

void ResultsView::scheduleRender()
{
    render_.schedule();
}

void ResultsView::resetState()
{
    state_ = ResultsViewState{};
    const QSignalBlocker blockSearch(search_);
    const QSignalBlocker blockFilter(onlySelected_);
    search_->clear();
    onlySelected_->setChecked(false);
    list_->verticalScrollBar()->setValue(0);
    syncSheets();
    scheduleRender();
}

void ResultsView::render()
{
    const qint64 total = totalBytes();
    const Layout layout = currentLayout();
    back_->setText(text("results.back"));
    back_->setVisible(total >= 1);
    title_->setText(text("results.title"));
    pages_->setCurrentIndex(int(layout));

    emptyTitle_->setText(text("results.empty.title"));
    emptySub_->setText(text("results.empty.sub"));
    emptyHome_->setText(text("done.backHome"));
    skippedLabel_->setText(skippedText());
    skippedHome_->setText(text("done.backHome"));

    const CleanupState& state = store_.state();
    const CleanupQueries queries = store_.queries();
    const qint64 selected = queries.selectedBytes();
    // The same count and unit as the review sheet and the cleaning screen give for this selection.
    const qlonglong items = queries.selectedFileCount();
    summary_->setText(formatLocalized(languages_.bundle().plural(QStringLiteral("results.summary"), items),
                                      {ResultsRows::sizeText(total), ResultsRows::sizeText(selected), items}));
    summary_->setToolTip(ResultsRows::plainToolTip(text("results.measureCaveat")));
    skippedLine_->setVisible(!state.scanSkippedTitles.isEmpty());
    skippedLineText_->setText(skippedText());
    // A wrapping label guesses a narrow width; a line that fits stays one line.
    skippedLineText_->setMinimumWidth(
        std::min(skippedLineText_->fontMetrics().horizontalAdvance(skippedLineText_->text()) + 2, 560));
    search_->setPlaceholderText(text("results.searchPlaceholder"));
    if (search_->text() != state_.searchText) {
        const QSignalBlocker block(search_);
        search_->setText(state_.searchText);
    }
    searchClear_->setVisible(!state_.searchText.isEmpty());
    onlySelected_->setText(text("results.onlySelected"));
    if (onlySelected_->isChecked() != state_.showOnlyChecked) {
        const QSignalBlocker block(onlySelected_);
        onlySelected_->setChecked(state_.showOnlyChecked);
    }
    if (layout == Layout::results)
        renderList();

    const bool permanent = queries.needsCleanConfirmation();
    const QString noteSymbol =
        permanent ? QStringLiteral("exclamationmark.triangle.fill") : QStringLiteral("lock.fill");
    Symbols::setSymbol(noteIcon_, noteSymbol, 12, secondary());
    noteText_->setText(text(permanent ? "results.permanentNote" : "results.trustNote"));
    selectAll_->setText(text("results.selectAllRecommended"));
    badgeText_->setText(ResultsRows::sizeText(selected));
    badge_->setLook(ResultsRows::sizeTint(selected), Qt::transparent, 8);
    cleanNow_->setText(formatLocalized(text("results.cleanNow"), {ResultsRows::sizeText(selected)}));
    cleanNow_->setEnabled(!state.checked.isEmpty());
    syncSheets();
}

void ResultsView::renderList()
{
    const int scrolled = list_->verticalScrollBar()->value();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("results.sections"));
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(24, 0, 24, 0);
    v->setSpacing(2);
    const ResultsRows::Context ctx = rowContext();
    bool anyVisible = false;
    const CleanupQueries queries = store_.queries();
    for (const RuleCategory& category : queries.sortedCategories()) {
        const QList<RuleItem> visible = visibleItems(category);
        if (visible.isEmpty())
            continue;
        anyVisible = true;
        auto* section = new QWidget;
        section->setObjectName(QStringLiteral("results.section.") + category.id);
        auto* s = new QVBoxLayout(section);
        s->setContentsMargins(0, 6, 0, 6);
        s->setSpacing(2);
        s->addWidget(ResultsRows::categoryHeaderRow(ctx, category));
        if (!state_.collapsedCategories.contains(category.id)) {
            for (const RuleItem& item : visible) {
                s->addWidget(queries.itemBytes(item.id) > 0 ? ResultsRows::itemRow(ctx, item, category.id)
                                                            : ResultsRows::cleanAlreadyRow(ctx, item, category.id));
            }
        }
        v->addWidget(section);
    }
    if (!anyVisible) {
        auto* none = Kit::label(QString(), Theme::TextStyle::callout, secondary());
        none->setObjectName(QStringLiteral("results.noMatch"));
        none->setText(text("results.noMatch"));
        none->setAlignment(Qt::AlignHCenter);
        none->setContentsMargins(0, 24, 0, 24);
        v->addWidget(none);
    }
    v->addStretch(1);
    // Rendering is queued after every change, so no row being clicked is deleted here.
    if (QWidget* old = list_->takeWidget())
        old->deleteLater();
    list_->setWidget(content);
    list_->verticalScrollBar()->setValue(scrolled);
}

void ResultsView::pressReturn()
{
    switch (currentLayout()) {
    case Layout::empty:
    case Layout::skipped: store_.reset(); break;
    case Layout::results:
        if (cleanNow_->isEnabled())
            setShowConfirm(true);
        break;
    }
}

void ResultsView::setShowConfirm(bool show)
{
    state_.showConfirm = show;
    syncSheets();
}

void ResultsView::setShowFDAGuide(bool show)
{
    state_.showFDAGuide = show;
    syncSheets();
}

void ResultsView::confirmReview()
{
    setShowConfirm(false);
    // What the store asks for before deleting for good is exactly what the sheet just showed.
    store_.clean(store_.queries().needsCleanConfirmation());
    scheduleRender();
}

void ResultsView::syncSheets()
{
    if (state_.showConfirm && !sheet_) {
        sheet_ = new CleanupReviewSheet(
            store_, [this] { confirmReview(); }, &languages_, window());
        connect(sheet_, &QDialog::finished, this, [this, sheet = sheet_.data()] {
            if (sheet_ == sheet) {
                state_.showConfirm = false;
                sheet_ = nullptr;
            }
            sheet->deleteLater();
        });
        sheet_->open();
    } else if (!state_.showConfirm && sheet_) {
        CleanupReviewSheet* sheet = sheet_;
        sheet_ = nullptr;
        sheet->disconnect(this);
        sheet->hide();
        sheet->deleteLater();
    }

    if (state_.showFDAGuide && !guide_) {
        auto dismiss = [this] { setShowFDAGuide(false); };
        if (options_.fdaGuide) {
            guide_ = options_.fdaGuide(dismiss, window());
        } else {
            FDAGuideView::Options guide;
            guide.launcher = &launcher_;
            guide.languages = &languages_;
            guide_ = new FDAGuideView(dismiss, guide, window());
        }
        if (guide_) {
            guide_->setObjectName(guide_->objectName().isEmpty() ? QStringLiteral("fda.guide") : guide_->objectName());
            guide_->setWindowModality(Qt::WindowModal);
            // Closing the window itself only clears the flag.
            connect(guide_, &QDialog::finished, this, [this, guide = guide_.data()] {
                if (guide_ == guide) {
                    state_.showFDAGuide = false;
                    guide_ = nullptr;
                }
                guide->deleteLater();
            });
            guide_->open();
        }
    } else if (!state_.showFDAGuide && guide_) {
        QDialog* guide = guide_;
        guide_ = nullptr;
        guide->disconnect(this);
        guide->hide();
        guide->deleteLater();
    }
}

}  // namespace tarnwick
