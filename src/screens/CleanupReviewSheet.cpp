#include "screens/CleanupReviewSheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

#include "cleanup/CleanupStore.h"
#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"
#include "screens/ResultsRows.h"

namespace tarnwick {

namespace {

QColor secondary()
{
    return Theme::secondary(QApplication::palette());
}
ColorScheme scheme()
{
    return Theme::colorScheme(QApplication::palette());
}

WrappingLabel* wrapping(const QString& text, Theme::TextStyle style, const QColor& color,
                        QFont::Weight weight = QFont::Normal)
{
    auto* l = new WrappingLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(Theme::font(style, weight));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

// A symbol before a wrapping text, both in one colour.
QWidget* labelled(const QString& symbol, const QString& text, Theme::TextStyle style, const QColor& color,
                  const QString& name, bool wraps = true)
{
    auto* w = new QWidget;
    w->setObjectName(name);
    w->setProperty("symbol", symbol);
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(5);
    auto* icon = new QLabel;
    Symbols::setSymbol(icon, symbol, Theme::font(style).pixelSize() + 1, color);
    h->addWidget(icon, 0, Qt::AlignTop);
    QLabel* l = wraps ? wrapping(text, style, color) : new QLabel(text);
    if (!wraps) {
        l->setTextFormat(Qt::PlainText);
        l->setFont(Theme::font(style));
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, color);
        l->setPalette(p);
    }
    l->setObjectName(QStringLiteral("text"));
    h->addWidget(l, wraps ? 1 : 0);
    return w;
}

}  // namespace

CleanupReviewSheet::CleanupReviewSheet(CleanupStore& store, std::function<void()> onConfirm, LanguageStore* languages,
                                       QWidget* parent)
    : QDialog(parent), store_(store), onConfirm_(std::move(onConfirm)),
      languages_(languages ? *languages : LanguageStore::shared())
{
    setObjectName(QStringLiteral("review"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(640, 560);

    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(24, 24, 24, 24);
    v->setSpacing(16);
    title_ = wrapping({}, Theme::TextStyle::title2, Theme::primary(palette()), QFont::Bold);
    title_->setObjectName(QStringLiteral("review.title"));
    v->addWidget(title_);
    subtitle_ = wrapping({}, Theme::TextStyle::subheadline, secondary());
    subtitle_->setObjectName(QStringLiteral("review.subtitle"));
    v->addWidget(subtitle_);
    auto* hintRow = new QWidget;
    auto* hh = new QHBoxLayout(hintRow);
    hh->setContentsMargins(0, 0, 0, 0);
    hh->setSpacing(5);
    auto* hintIcon = new QLabel;
    Symbols::setSymbol(hintIcon, QStringLiteral("questionmark.circle"), 13, secondary());
    hh->addWidget(hintIcon, 0, Qt::AlignTop);
    hint_ = wrapping({}, Theme::TextStyle::caption, secondary());
    hint_->setObjectName(QStringLiteral("review.hint"));
    hh->addWidget(hint_, 1);
    v->addWidget(hintRow);

    list_ = new QScrollArea;
    list_->setObjectName(QStringLiteral("review.list"));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list_->viewport()->setAutoFillBackground(false);
    v->addWidget(list_, 1);

    note_ = new QWidget;
    note_->setLayout(new QVBoxLayout);
    note_->layout()->setContentsMargins(0, 0, 0, 0);
    v->addWidget(note_);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    footer->addStretch(1);
    cancel_ = new StyledButton(StyledButton::Kind::secondary);
    cancel_->setObjectName(QStringLiteral("review.cancel"));
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel_);
    confirm_ = new StyledButton(StyledButton::Kind::brand);
    confirm_->setObjectName(QStringLiteral("review.confirm"));
    // Only the closure: the results screen closes the sheet and starts the clean.
    connect(confirm_, &QAbstractButton::clicked, this, [this] {
        if (onConfirm_)
            onConfirm_();
    });
    footer->addWidget(confirm_);
    v->addLayout(footer);

    // The buttons are not push buttons, so the dialog has no default button of its own: Return confirms
    // only through these shortcuts, and only while nothing is deleted for good.
    returnKey_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
    enterKey_ = new QShortcut(QKeySequence(Qt::Key_Enter), this);
    for (QShortcut* key : {returnKey_, enterKey_})
        connect(key, &QShortcut::activated, confirm_, &QAbstractButton::click);

    connect(&store_, &CleanupStore::stateChanged, this, &CleanupReviewSheet::scheduleRender);
    connect(&languages_, &LanguageStore::languageChanged, this, &CleanupReviewSheet::scheduleRender);
    render();
}

bool CleanupReviewSheet::returnConfirms() const
{
    return returnKey_->isEnabled();
}

void CleanupReviewSheet::scheduleRender()
{
    render_.schedule();
}

void CleanupReviewSheet::render()
{
    const LanguageStore::Table& bundle = languages_.bundle();
    const CleanupQueries queries = store_.queries();
    const bool permanent = queries.needsCleanConfirmation();
    setWindowTitle(languages_.localized(QStringLiteral("results.reviewTitle")));
    title_->setText(languages_.localized(QStringLiteral("results.reviewTitle")));
    const int items = queries.selectedFileCount();
    subtitle_->setText(formatLocalized(languages_.localizedPlural(QStringLiteral("results.reviewSubtitle"), items),
                                       {ResultsRows::sizeText(queries.selectedReleasableBytes()), items}));
    hint_->setText(languages_.localized(QStringLiteral("results.reviewDecisionHint")));

    const int scrolled = list_->verticalScrollBar()->value();
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("review.cards"));
    auto* cards = new QVBoxLayout(content);
    cards->setContentsMargins(0, 2, 6, 2);
    cards->setSpacing(10);
    for (const CleanupSelectionReview& review : queries.selectionReview())
        cards->addWidget(card(review));
    cards->addStretch(1);
    if (QWidget* old = list_->takeWidget())
        old->deleteLater();
    list_->setWidget(content);
    list_->verticalScrollBar()->setValue(scrolled);

    while (QLayoutItem* item = note_->layout()->takeAt(0)) {
        if (QWidget* w = item->widget())
            w->deleteLater();
        delete item;
    }
    QWidget* note = permanent ? labelled(QStringLiteral("exclamationmark.triangle.fill"),
                                         bundle.text(QStringLiteral("results.permanentNote")),
                                         Theme::TextStyle::caption, Theme::red(scheme()), QStringLiteral("review.note"))
                              : labelled(QStringLiteral("lock.fill"), bundle.text(QStringLiteral("results.trustNote")),
                                         Theme::TextStyle::caption, secondary(), QStringLiteral("review.note"));
    note_->layout()->addWidget(note);

    cancel_->setText(bundle.text(QStringLiteral("common.cancel")));
    confirm_->setText(permanent ? languages_.localized(QStringLiteral("results.confirmPermanent"))
                                : bundle.text(QStringLiteral("results.confirmClean")));
    confirm_->setProperty("destructive", permanent);
    returnKey_->setEnabled(!permanent);
    enterKey_->setEnabled(!permanent);
}

QWidget* CleanupReviewSheet::card(const CleanupSelectionReview& review) const
{
    const ColorScheme look = scheme();
    auto* card = new RoundedPanel(Theme::withOpacity(secondary(), 0.08), Qt::transparent, 10);
    card->setObjectName(QStringLiteral("review.card.") + review.itemID);
    auto* v = new QVBoxLayout(card);
    v->setContentsMargins(12, 12, 12, 12);
    v->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* title = wrapping(review.title, Theme::TextStyle::headline, Theme::primary(QApplication::palette()));
    title->setObjectName(QStringLiteral("title"));
    header->addWidget(title, 1);
    header->addSpacing(8);
    auto* size = new QLabel(ResultsRows::sizeText(review.bytes));
    size->setObjectName(QStringLiteral("size"));
    size->setFont(Theme::font(Theme::TextStyle::subheadline));
    QPalette p = size->palette();
    p.setColor(QPalette::WindowText, secondary());
    size->setPalette(p);
    header->addWidget(size, 0, Qt::AlignTop);
    v->addLayout(header);

    if (review.actionTitles.size() >= 2) {
        auto* actions =
            wrapping(review.actionTitles.join(QStringLiteral(" · ")), Theme::TextStyle::caption, secondary());
        actions->setObjectName(QStringLiteral("actions"));
        v->addWidget(actions);
    }
    if (!review.guidance.isEmpty() && review.guidance != review.title) {
        auto* guidance = wrapping(review.guidance, Theme::TextStyle::callout, secondary());
        guidance->setObjectName(QStringLiteral("guidance"));
        v->addWidget(guidance);
    }

    auto* badges = new QHBoxLayout;
    badges->setSpacing(10);
    if (review.isRecommended)
        badges->addWidget(labelled(
            QStringLiteral("checkmark.seal"), languages_.localized(QStringLiteral("results.review.recommended")),
            Theme::TextStyle::caption, Theme::green(look), QStringLiteral("badge.recommended"), false));
    else
        badges->addWidget(labelled(
            QStringLiteral("questionmark.circle"), languages_.localized(QStringLiteral("results.review.manual")),
            Theme::TextStyle::caption, Theme::orange(look), QStringLiteral("badge.manual"), false));
    if (review.isPermanent)
        badges->addWidget(labelled(QStringLiteral("exclamationmark.triangle.fill"),
                                   languages_.localized(QStringLiteral("results.review.permanent")),
                                   Theme::TextStyle::caption, Theme::red(look), QStringLiteral("badge.permanent"),
                                   false));
    if (review.requiresAuthorization)
        badges->addWidget(labelled(
            QStringLiteral("lock.shield"), languages_.localized(QStringLiteral("results.review.authorization")),
            Theme::TextStyle::caption, secondary(), QStringLiteral("badge.authorization"), false));
    badges->addStretch(1);
    v->addLayout(badges);

    // Said here, since the figure above leaves it out and the results list counts it.
    if (review.keptBytes > 0)
        v->addWidget(labelled(QStringLiteral("info.circle"),
                              formatLocalized(languages_.localized(QStringLiteral("results.review.keptByOtherNames")),
                                              {ResultsRows::sizeText(review.keptBytes)}),
                              Theme::TextStyle::caption, secondary(), QStringLiteral("kept")));
    if (review.needsFullDiskAccess)
        v->addWidget(labelled(QStringLiteral("externaldrive.badge.exclamationmark"),
                              languages_.bundle().text(QStringLiteral("results.fdaNeeded")), Theme::TextStyle::caption,
                              Theme::orange(look), QStringLiteral("fda")));
    if (review.isRunning) {
        const QString key = store_.state().cleanupPriorityEnabled ? QStringLiteral("item.running.priority")
                                                                  : QStringLiteral("item.running");
        auto* running = labelled(QStringLiteral("exclamationmark.triangle.fill"), languages_.bundle().text(key),
                                 Theme::TextStyle::caption, Theme::orange(look), QStringLiteral("running"));
        running->setProperty("key", key);
        v->addWidget(running);
    }
    return card;
}

}  // namespace tarnwick
