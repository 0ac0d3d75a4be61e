#include "screens/DoneView.h"

#include "cleanup/CleanupStore.h"
#include "cleanup/TrashContents.h"
#include "core/LanguageStore.h"
#include "core/OutsideWords.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "platform/data/Format.h"
#include "platform/fs/FolderWatch.h"
#include "platform/gui/Launcher.h"
#include "promotions/PromotionStore.h"
#include "promotions/ui/PromotionCardView.h"
#include "screens/CycleLabels.h"
#include "screens/ResultsRows.h"
#include "screens/Spinner.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStyleOptionFocusRect>
#include <QTextOption>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tarnwick {

namespace {

constexpr int failureListMaxHeight = 320;
constexpr int failureAreaWidth = 560;
const QString middleDot = QStringLiteral("  \u00B7  ");

QFont pathFont()
{
    QFont font = Theme::font(Theme::TextStyle::caption);
    font.setFamily(QStringLiteral("monospace"));
    font.setStyleHint(QFont::Monospace);
    return font;
}

int wrappedHeight(const QFont& font, const QString& text, int width)
{
    const int flags = Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignTop;
    return QFontMetrics(font).boundingRect(QRect(0, 0, std::max(width, 1), 1 << 20), flags, text).height();
}

// A label and its symbol side by side, centred.
QWidget* symbolRow(QWidget* parent, const QString& objectName, QLabel*& icon, QLabel*& text, Theme::TextStyle style)
{
    auto* row = new QWidget(parent);
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    icon = new QLabel(row);
    text = CycleLabels::wrappingLabel(row, objectName + QStringLiteral(".text"), style);
    text->setAlignment(Qt::AlignCenter);
    layout->addStretch(1);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(text, 0);
    layout->addStretch(1);
    return row;
}

}  // namespace

// ---- failures ----

DoneFailureModel::DoneFailureModel(QObject* parent) : QAbstractListModel(parent) {}

void DoneFailureModel::setFailures(const QHash<QString, QString>& failures,
                                   const std::function<QString(const QString&)>& displayPath)
{
    beginResetModel();
    raw_ = failures.keys();
    std::sort(raw_.begin(), raw_.end());
    rows_.clear();
    rows_.reserve(raw_.size());
    for (const QString& path : raw_)
        rows_.append(
            {CycleLabels::visibleText(displayPath(path)), CycleLabels::visibleText(failures.value(path), true)});
    endResetModel();
}

int DoneFailureModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant DoneFailureModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const auto& [path, reason] = rows_[index.row()];
    switch (role) {
    case Qt::DisplayRole: return QString(path + u'\n' + reason);
    case Qt::ToolTipRole:
        // A tooltip reads markup; names and reasons come from disk and must show as written.
        return ResultsRows::plainToolTip(path + u'\n' + reason);
    case Qt::AccessibleTextRole:
    case pathRole: return path;
    case reasonRole: return reason;
    case objectNameRole: return QStringLiteral("done.failure.%1").arg(index.row());
    default: return {};
    }
}

int DoneFailureDelegate::rowHeight(const QString& path, const QString& reason, int width)
{
    return wrappedHeight(pathFont(), path, width) + 4 +
           wrappedHeight(Theme::font(Theme::TextStyle::caption), reason, width);
}

QSize DoneFailureDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const int width = option.rect.width() > 0 ? option.rect.width() : failureAreaWidth;
    return {width, rowHeight(index.data(DoneFailureModel::pathRole).toString(),
                             index.data(DoneFailureModel::reasonRole).toString(), width) +
                       rowSpacing};
}

void DoneFailureDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    if (option.state & QStyle::State_Selected)
        painter->fillRect(option.rect, Theme::withOpacity(option.palette.color(QPalette::Highlight), 0.25));
    // The list has no frame: its current row shows that the keyboard is in it (the style draws it only then).
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(option);
        focus.backgroundColor = option.palette.color(QPalette::Base);
        const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, option.widget);
    }
    const QString path = index.data(DoneFailureModel::pathRole).toString();
    const QString reason = index.data(DoneFailureModel::reasonRole).toString();
    const int width = option.rect.width();
    QTextOption wrap(Qt::AlignLeft | Qt::AlignTop);
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    const QFont mono = pathFont();
    const int pathHeight = wrappedHeight(mono, path, width);
    painter->setFont(mono);
    painter->setPen(Theme::primary(option.palette));
    const int flags = Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignTop;
    painter->drawText(QRect(option.rect.left(), option.rect.top(), width, pathHeight), flags, path);
    painter->setFont(Theme::font(Theme::TextStyle::caption));
    painter->setPen(Theme::secondary(option.palette));
    painter->drawText(
        QRect(option.rect.left(), option.rect.top() + pathHeight + 4, width, option.rect.height() - pathHeight - 4),
        flags, reason);
    painter->restore();
}

// ---- screen ----

DoneView::DoneView(CleanupStore& store, Dependencies dependencies, QWidget* parent)
    : QWidget(parent), store_(store), deps_(dependencies), failures_(new DoneFailureModel(this)),
      trashWatch_(std::make_unique<FolderWatch>([this] { store_.recheckTrash(); }))
{
    setObjectName(QStringLiteral("cleanup.phase.done"));
    auto* screen = new QVBoxLayout(this);
    screen->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("done.scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own: it would take a Tab and show nothing. It scrolls to whatever holds the focus.
    scroll->setFocusPolicy(Qt::NoFocus);
    screen->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(32, 32, 32, 32);
    column->setSpacing(18);
    column->addStretch(1);
    buildOutcome(content, column);
    buildFigures(content, column);
    buildTrashArea(content, column);
    buildFailureArea(content, column);
    buildButtons(content, column);
    buildPromotions(content, column);
    column->addStretch(1);
    scroll->setWidget(content);
    watchChanges();
    loadFailures();
    render();
}

void DoneView::buildOutcome(QWidget* content, QVBoxLayout* column)
{
    symbol_ = new QLabel(content);
    symbol_->setObjectName(QStringLiteral("done.symbol"));
    CycleLabels::addCentred(column, symbol_);
    title_ = CycleLabels::wrappingLabel(content, QStringLiteral("done.title"), Theme::TextStyle::title);
    title_->setFont(Theme::font(Theme::TextStyle::title, QFont::Bold));
    title_->setAlignment(Qt::AlignCenter);
    CycleLabels::addCentred(column, title_, 560);
    subtitle_ = CycleLabels::wrappingLabel(content, QStringLiteral("done.subtitle"), Theme::TextStyle::callout);
    subtitle_->setAlignment(Qt::AlignCenter);
    CycleLabels::addCentred(column, subtitle_, 520);
    cancelled_ =
        symbolRow(content, QStringLiteral("done.cancelled"), cancelledIcon_, cancelledText_, Theme::TextStyle::callout);
    CycleLabels::addCentred(column, cancelled_, 520);
}

void DoneView::buildFigures(QWidget* content, QVBoxLayout* column)
{
    auto* amount = new QWidget(content);
    auto* amountColumn = new QVBoxLayout(amount);
    amountColumn->setContentsMargins(0, 0, 0, 0);
    amountColumn->setSpacing(4);
    QFont big = Theme::font(Theme::TextStyle::largeTitle, QFont::Bold);
    big.setPixelSize(40);
    amount_ = CycleLabels::label(amount, QStringLiteral("done.amount"), Theme::TextStyle::largeTitle, QFont::Bold);
    amount_->setFont(big);
    amount_->setAlignment(Qt::AlignCenter);
    trashed_ = CycleLabels::label(amount, QStringLiteral("done.trashed"), Theme::TextStyle::subheadline);
    trashed_->setAlignment(Qt::AlignCenter);
    amountColumn->addWidget(amount_);
    amountColumn->addWidget(trashed_);
    CycleLabels::addCentred(column, amount);

    realReclaimed_ = CycleLabels::label(content, QStringLiteral("done.realReclaimed"), Theme::TextStyle::subheadline);
    CycleLabels::addCentred(column, realReclaimed_);
    space_ = CycleLabels::label(content, QStringLiteral("done.space"), Theme::TextStyle::caption);
    CycleLabels::addCentred(column, space_);
    purgeable_ = symbolRow(content, QStringLiteral("done.purgeableHint"), purgeableIcon_, purgeableText_,
                           Theme::TextStyle::caption);
    CycleLabels::addCentred(column, purgeable_, 480);
    categories_ = CycleLabels::wrappingLabel(content, QStringLiteral("done.categories"), Theme::TextStyle::caption);
    categories_->setAlignment(Qt::AlignCenter);
    CycleLabels::addCentred(column, categories_, 560);
    totalCleaned_ = CycleLabels::label(content, QStringLiteral("done.totalCleaned"), Theme::TextStyle::caption);
    CycleLabels::addCentred(column, totalCleaned_);
}

void DoneView::buildTrashArea(QWidget* content, QVBoxLayout* column)
{
    trashArea_ = new QWidget(content);
    trashArea_->setObjectName(QStringLiteral("done.trashArea"));
    auto* trashColumn = new QVBoxLayout(trashArea_);
    trashColumn->setContentsMargins(0, 0, 0, 0);
    trashColumn->setSpacing(8);
    trashHint_ = CycleLabels::wrappingLabel(trashArea_, QStringLiteral("done.trashHint"), Theme::TextStyle::callout);
    trashHint_->setAlignment(Qt::AlignCenter);
    trashColumn->addWidget(trashHint_);
    auto* emptyRow = new QHBoxLayout;
    emptyRow->setSpacing(6);
    emptying_ = new Spinner(14, trashArea_);
    emptying_->setObjectName(QStringLiteral("done.emptying"));
    emptyTrash_ = new StyledButton(StyledButton::Kind::brand, QString(), trashArea_);
    emptyTrash_->setObjectName(QStringLiteral("done.emptyTrash"));
    connect(emptyTrash_, &QAbstractButton::clicked, this, &DoneView::askToEmptyTrash);
    emptyRow->addStretch(1);
    emptyRow->addWidget(emptying_, 0, Qt::AlignVCenter);
    emptyRow->addWidget(emptyTrash_);
    emptyRow->addStretch(1);
    trashColumn->addLayout(emptyRow);
    CycleLabels::addCentred(column, trashArea_, 460);
    trashEmptied_ = CycleLabels::label(content, QStringLiteral("done.trashEmptied"), Theme::TextStyle::callout);
    CycleLabels::addCentred(column, trashEmptied_);
}

void DoneView::buildFailureArea(QWidget* content, QVBoxLayout* column)
{
    failureArea_ = new QWidget(content);
    failureArea_->setObjectName(QStringLiteral("done.failureArea"));
    auto* failureColumn = new QVBoxLayout(failureArea_);
    failureColumn->setContentsMargins(0, 0, 0, 0);
    failureColumn->setSpacing(8);
    trashProblems_ =
        CycleLabels::wrappingLabel(failureArea_, QStringLiteral("done.trashProblems"), Theme::TextStyle::callout);
    failureColumn->addWidget(trashProblems_);
    failureToggle_ = new QToolButton(failureArea_);
    failureToggle_->setObjectName(QStringLiteral("done.failures"));
    failureToggle_->setAutoRaise(true);
    failureToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    failureToggle_->setFont(Theme::font(Theme::TextStyle::callout));
    connect(failureToggle_, &QToolButton::clicked, this, [this] {
        showFailures_ = !showFailures_;
        renderFailures();
    });
    failureColumn->addWidget(failureToggle_, 0, Qt::AlignLeft);
    failureList_ = new QListView(failureArea_);
    failureList_->setObjectName(QStringLiteral("done.failureList"));
    failureList_->setModel(failures_);
    failureList_->setItemDelegate(new DoneFailureDelegate(failureList_));
    failureList_->setFrameShape(QFrame::NoFrame);
    failureList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    failureList_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    failureList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    failureList_->setResizeMode(QListView::Adjust);
    // Many long rows are measured a batch at a time, so the window keeps answering.
    failureList_->setLayoutMode(QListView::Batched);
    failureList_->setBatchSize(100);
    failureList_->viewport()->setAutoFillBackground(false);
    failureList_->installEventFilter(this);
    failureColumn->addWidget(failureList_);
    CycleLabels::addCentred(column, failureArea_, failureAreaWidth);
    reviewFailures_ = new StyledButton(StyledButton::Kind::secondary, QString(), content);
    reviewFailures_->setObjectName(QStringLiteral("done.reviewFailures"));
    connect(reviewFailures_, &QAbstractButton::clicked, this, [this] { store_.reviewFailures(); });
    CycleLabels::addCentred(column, reviewFailures_);
}

void DoneView::buildButtons(QWidget* content, QVBoxLayout* column)
{
    auto* buttons = new QWidget(content);
    auto* buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(12);
    openTrash_ = new StyledButton(StyledButton::Kind::secondary, QString(), buttons);
    openTrash_->setObjectName(QStringLiteral("done.openTrash"));
    connect(openTrash_, &QAbstractButton::clicked, this, &DoneView::openTrash);
    backHome_ = new StyledButton(StyledButton::Kind::secondary, QString(), buttons);
    backHome_->setObjectName(QStringLiteral("done.backHome"));
    connect(backHome_, &QAbstractButton::clicked, this, [this] { store_.reset(); });
    buttonRow->addWidget(openTrash_);
    buttonRow->addWidget(backHome_);
    CycleLabels::addCentred(column, buttons);
    // Window-wide, like the default button: after the review sheet closes the focus is outside this screen.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, backHome_, &QAbstractButton::click);
    }
}

void DoneView::buildPromotions(QWidget* content, QVBoxLayout* column)
{
    if (deps_.promotions) {
        auto* cards = new PromotionCardView(*deps_.promotions, languages(), QStringLiteral("done"), content);
        promotionsHolder_ = cards;
        promotionsHolder_->setObjectName(QStringLiteral("done.promotions"));
        CycleLabels::addCentred(column, cards, 460);
        cards->setMinimumWidth(std::min(460, cards->sizeHint().width()));
        connect(deps_.promotions, &PromotionStore::itemsChanged, this, &DoneView::render);
        connect(deps_.promotions, &PromotionStore::dismissedIDsChanged, this, &DoneView::render);
    }
}

void DoneView::watchChanges()
{
    connect(&store_, &CleanupStore::stateChanged, this, [this] {
        // The list is laid out anew only when the failures themselves changed.
        if (store_.state().lastClean.cleanFailures != shownFailures_)
            loadFailures();
        render();
    });
    connect(&languages(), &LanguageStore::tokenChanged, this, [this] {
        loadFailures();
        render();
    });
}

DoneView::~DoneView() = default;

LanguageStore& DoneView::languages() const
{
    return deps_.languages ? *deps_.languages : LanguageStore::shared();
}

QList<std::pair<QString, qint64>> DoneView::categoryBreakdown(const CleanupStore& store)
{
    QList<std::pair<QString, qint64>> entries;
    const CleanupQueries queries = store.queries();
    const QString language = queries.rulesLanguage();
    for (const RuleCategory& category : queries.sortedCategories()) {
        const qint64 bytes = queries.cleanedBytes(category);
        if (bytes > 0)
            entries.append({store.state().rules.localizedText(category.titleKey, language), bytes});
    }
    return entries;
}

void DoneView::loadFailures()
{
    shownFailures_ = store_.state().lastClean.cleanFailures;
    // The reasons come from the system and the helper too: each said in the interface language.
    QHash<QString, QString> reasons;
    for (auto it = shownFailures_.cbegin(); it != shownFailures_.cend(); ++it)
        reasons.insert(it.key(), OutsideWords::said(it.value(), languages()));
    failures_->setFailures(reasons, [this](const QString& path) { return store_.displayPath(path); });
}

void DoneView::render()
{
    renderOutcome();
    renderFigures();
    renderTrash();
    LanguageStore& lang = languages();
    const LanguageStore::Table& texts = lang.bundle();
    const auto text = [&texts](const char* key) { return texts.text(QString::fromLatin1(key)); };
    const CleanupStore::CleanOutcome outcome = store_.state().lastClean.cleanOutcome();
    const bool waitsInTrash = store_.state().lastClean.bytesInTrash() >= 1;
    renderFailures();
    reviewFailures_->setText(lang.localized(QStringLiteral("done.reviewFailures")));
    reviewFailures_->setKind(outcome == CleanupStore::CleanOutcome::failed ? StyledButton::Kind::brand
                                                                           : StyledButton::Kind::secondary);

    openTrash_->setText(text("done.openTrash"));
    backHome_->setText(text("done.backHome"));
    // The prominent button is the empty-Trash one while it is offered.
    backHome_->setKind(waitsInTrash ? StyledButton::Kind::secondary : StyledButton::Kind::brand);

    if (promotionsHolder_)
        promotionsHolder_->setVisible(!deps_.promotions->visibleItems().isEmpty());
}

// The symbol and title of the outcome, and whether the user stopped the clean.
void DoneView::renderOutcome()
{
    LanguageStore& lang = languages();
    const LanguageStore::Table& texts = lang.bundle();
    const auto text = [&texts](const char* key) { return texts.text(QString::fromLatin1(key)); };
    const ColorScheme scheme = Theme::colorScheme(this);
    const QColor secondary = Theme::secondary(palette());
    const QColor orange = Theme::orange(scheme);
    const QColor green = Theme::green(scheme);
    const CleanupState& state = store_.state();
    const CleanupStore::CleanOutcome outcome = state.lastClean.cleanOutcome();
    switch (outcome) {
    case CleanupStore::CleanOutcome::done:
        Symbols::setSymbol(symbol_, QStringLiteral("checkmark.circle.fill"), 52, green);
        // A clean stopped part way did not complete, even when all it got to went well.
        title_->setText(text(state.lastClean.cleanCancelled ? "done.stoppedTitle" : "done.title"));
        break;
    case CleanupStore::CleanOutcome::partial:
        Symbols::setSymbol(symbol_, QStringLiteral("exclamationmark.circle.fill"), 52, orange);
        title_->setText(lang.localized(QStringLiteral("done.partialTitle")));
        subtitle_->setText(lang.localized(QStringLiteral("done.partialSubtitle")));
        break;
    case CleanupStore::CleanOutcome::failed:
        Symbols::setSymbol(symbol_, QStringLiteral("xmark.circle.fill"), 52, Theme::red(scheme));
        title_->setText(lang.localized(QStringLiteral("done.failedTitle")));
        subtitle_->setText(lang.localized(QStringLiteral("done.failedSubtitle")));
        break;
    }
    subtitle_->setVisible(outcome != CleanupStore::CleanOutcome::done);
    CycleLabels::setTextColor(subtitle_, secondary);

    cancelled_->setVisible(state.lastClean.cleanCancelled);
    Symbols::setSymbol(cancelledIcon_, QStringLiteral("xmark.circle"), 13, orange);
    cancelledText_->setText(text("done.cancelled"));
    CycleLabels::setTextColor(cancelledText_, orange);
}

// What the clean moved, freed and left the volume with.
void DoneView::renderFigures()
{
    const LanguageStore::Table& texts = languages().bundle();
    const auto text = [&texts](const char* key) { return texts.text(QString::fromLatin1(key)); };
    const QColor secondary = Theme::secondary(palette());
    const QColor green = Theme::green(Theme::colorScheme(this));
    const CleanupState& state = store_.state();
    const qint64 trashed = state.lastClean.trashedBytes;
    // The clean's own figures: what it deleted and what emptying removed is freed; what it moved waits in the
    // Trash until then. The free space is only shown as it is: other programs change it too.
    const qint64 freed = state.lastClean.freedBytes();
    const std::optional<qint64> freeAfter = state.freeBytesAfterClean;
    const auto size = &CycleLabels::sizeText;
    const bool waitsInTrash = state.lastClean.bytesInTrash() >= 1;

    amount_->setText(size(trashed));
    CycleLabels::setTextColor(amount_, Theme::brandAccent(this));
    trashed_->setText(text("done.trashed"));
    CycleLabels::setTextColor(trashed_, secondary);

    realReclaimed_->setVisible(freed >= 1);
    realReclaimed_->setText(formatLocalized(text("done.realReclaimed"), {size(freed)}));
    CycleLabels::setTextColor(realReclaimed_, green);

    space_->setVisible(freeAfter.has_value());
    if (freeAfter) {
        space_->setText(formatLocalized(text(waitsInTrash ? "done.spaceUnchanged" : "done.spaceFree"),
                                        {size(*freeAfter)}));
    }
    CycleLabels::setTextColor(space_, secondary);

    const qint64 purgeable = state.purgeableAfterClean;
    purgeable_->setVisible(freed == 0 && !waitsInTrash && purgeable > 0);
    Symbols::setSymbol(purgeableIcon_, QStringLiteral("info.circle"), 11, secondary);
    purgeableText_->setText(formatLocalized(text("done.purgeableHint"), {size(purgeable)}));
    CycleLabels::setTextColor(purgeableText_, secondary);

    const QList<std::pair<QString, qint64>> breakdown = categoryBreakdown(store_);
    categories_->setVisible(breakdown.size() >= 2);
    QStringList parts;
    for (const auto& [title, bytes] : breakdown)
        parts << title + u' ' + size(bytes);
    categories_->setText(parts.join(middleDot));
    CycleLabels::setTextColor(categories_, secondary);

    const qint64 total = state.totalCleanedBytes;
    totalCleaned_->setVisible(total >= trashed && total >= 1);
    totalCleaned_->setText(formatLocalized(text("done.totalCleaned"), {size(total)}));
    CycleLabels::setTextColor(totalCleaned_, secondary);
}

// The Trash still holding the space, and what kept a Trash from being used.
void DoneView::renderTrash()
{
    const LanguageStore::Table& texts = languages().bundle();
    const auto text = [&texts](const char* key) { return texts.text(QString::fromLatin1(key)); };
    const ColorScheme scheme = Theme::colorScheme(this);
    const QColor orange = Theme::orange(scheme);
    const QColor green = Theme::green(scheme);
    const CleanupState& state = store_.state();
    const qint64 inTrash = state.lastClean.bytesInTrash();
    const auto size = &CycleLabels::sizeText;
    const bool waitsInTrash = inTrash >= 1;

    const bool emptying = state.emptyingTrash;
    trashArea_->setVisible(waitsInTrash);
    // The user may restore or delete what went with a file manager or trash-cli: the line follows.
    trashWatch_->setFolders(waitsInTrash ? TrashContents::foldersOf(state.lastClean.movedToTrash) : QStringList());
    trashHint_->setText(formatLocalized(text("done.trashHint"), {size(inTrash)}));
    CycleLabels::setTextColor(trashHint_, orange);
    emptyTrash_->setEnabled(!emptying);
    emptyTrash_->setText(emptying ? text("done.emptying") : text("done.emptyTrash"));
    emptying_->setVisible(emptying);
    trashEmptied_->setVisible(!waitsInTrash && state.trashEmptiedBytes >= 1);
    trashEmptied_->setText(formatLocalized(text("done.trashEmptied"), {size(state.trashEmptiedBytes)}));
    CycleLabels::setTextColor(trashEmptied_, green);

    trashProblems_->setVisible(!state.lastClean.trashProblems.isEmpty());
    trashProblems_->setText(state.lastClean.trashProblems.join(u'\n'));
    CycleLabels::setTextColor(trashProblems_, orange);
}

void DoneView::renderFailures()
{
    const int count = failures_->rowCount();
    failureArea_->setVisible(count > 0);
    reviewFailures_->setVisible(count > 0);
    const QString label =
        languages().bundle().text(QStringLiteral("done.failures")) + QStringLiteral("\uFF1A") + QString::number(count);
    failureToggle_->setText(label);
    failureToggle_->setArrowType(showFailures_ ? Qt::DownArrow : Qt::RightArrow);
    CycleLabels::setTextColor(failureToggle_, Theme::orange(Theme::colorScheme(this)));
    QPalette palette = failureToggle_->palette();
    palette.setColor(QPalette::ButtonText, Theme::orange(Theme::colorScheme(this)));
    failureToggle_->setPalette(palette);
    failureList_->setVisible(showFailures_);
    if (showFailures_)
        fitFailureList(failureList_->width());
}

// As tall as its rows up to a limit, then it scrolls on its own.
void DoneView::fitFailureList(int listWidth)
{
    int height = 0;
    // Before the first layout the list has no width of its own yet.
    const int width = (listWidth > 50 ? listWidth : failureAreaWidth) - 2 * failureList_->frameWidth();
    for (int row = 0; row < failures_->rowCount() && height < failureListMaxHeight; ++row) {
        const QModelIndex index = failures_->index(row);
        height += DoneFailureDelegate::rowHeight(index.data(DoneFailureModel::pathRole).toString(),
                                                 index.data(DoneFailureModel::reasonRole).toString(), width) +
                  DoneFailureDelegate::rowSpacing;
    }
    failureList_->setFixedHeight(std::min(height, failureListMaxHeight) + 2);
}

void DoneView::askToEmptyTrash()
{
    if (confirmation_)
        return;
    const LanguageStore::Table& texts = languages().bundle();
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("done.emptyTrashConfirmation"));
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    box->setText(texts.text(QStringLiteral("done.emptyTrashConfirmTitle")));
    box->setInformativeText(texts.text(QStringLiteral("done.emptyTrashConfirmMessage")));
    box->setWindowTitle(texts.text(QStringLiteral("done.emptyTrashConfirmTitle")));
    QPushButton* confirm =
        box->addButton(texts.text(QStringLiteral("done.emptyTrashConfirm")), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("done.emptyTrashConfirm"));
    QPushButton* cancel = box->addButton(texts.text(QStringLiteral("common.cancel")), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("common.cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm](QAbstractButton* clicked) {
        confirmation_ = nullptr;
        if (clicked == confirm)
            store_.emptyTrash();
    });
    connect(box, &QDialog::finished, this, [this] { confirmation_ = nullptr; });
    confirmation_ = box;
    box->open();
}

void DoneView::openTrash()
{
    Launcher& launcher = deps_.launcher ? *deps_.launcher : Launcher::system();
    const QString folder = store_.trashFolder();
    if (launcher.openTrash(folder))
        return;
    const auto& texts = languages().bundle();
    Kit::tellNotOpened(this, texts.text(QStringLiteral("launch.trashNotOpened")),
                       formatLocalized(texts.text(QStringLiteral("launch.trashFolder")), {folder}),
                       texts.text(QStringLiteral("common.close")));
}

// The selected rows as path and reason lines, in list order.
void DoneView::copyFailures()
{
    QModelIndexList rows = failureList_->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end());
    QStringList lines;
    for (const QModelIndex& row : rows)
        lines << row.data(Qt::DisplayRole).toString();
    if (!lines.isEmpty())
        QApplication::clipboard()->setText(lines.join(u'\n'));
}

bool DoneView::eventFilter(QObject* watched, QEvent* event)
{
    // The list's own copy takes only the current row.
    if (watched == failureList_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        copyFailures();
        return true;
    }
    // Rows wrap to the list's width: its height follows when the window changes it.
    if (watched == failureList_ && event->type() == QEvent::Resize) {
        const auto* resize = static_cast<QResizeEvent*>(event);
        if (resize->size().width() != resize->oldSize().width() && showFailures_)
            fitFailureList(resize->size().width());
    }
    return QWidget::eventFilter(watched, event);
}

void DoneView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        render();
    // Back from another window (a file manager, say), the Trash may hold less.
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        store_.recheckTrash();
}

}  // namespace tarnwick
