#include "promotions/ui/PromotionCardView.h"

#include "core/LanguageStore.h"
#include "core/ui/LineLimitedLabel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"
#include "promotions/PromotionStore.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace tarnwick {

namespace {

constexpr qreal kCornerRadius = 10;

// The small badge beside the title: its text in a capsule outline.
class Badge : public QLabel {
public:
    explicit Badge(QWidget* parent) : QLabel(parent)
    {
        setFont(Theme::font(Theme::TextStyle::caption, QFont::Medium));
        setContentsMargins(5, 1, 5, 1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAlignment(Qt::AlignCenter);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::withOpacity(Theme::secondary(palette()), 0.45), 1));
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.end();
        QLabel::paintEvent(event);
    }
};

// A title that keeps to one line while the row has room and wraps only when it has not: it asks for
// its one-line width, and the row's spacer takes what is left.
class TitleLabel : public WrappingLabel {
public:
    using WrappingLabel::WrappingLabel;
    QSize sizeHint() const override
    {
        // Measured the way the label lays its text out, so the one-line width really holds one line.
        const QRect line = fontMetrics().boundingRect(QRect(0, 0, 100000, 1000), Qt::TextWordWrap, text());
        const int natural = line.width() + contentsMargins().left() + contentsMargins().right() + 2;
        return {natural, heightForWidth(width() > 0 ? width() : natural)};
    }
};

bool isPlainName(const QString& name)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]*$"));
    return plain.match(name).hasMatch();
}

}  // namespace

PromotionCard::PromotionCard(PromotionStore& store, LanguageStore& languages, const PromotionItem& item,
                             const QString& placement, QWidget* parent)
    : QWidget(parent), store_(store), languages_(languages), item_(item), placement_(placement)
{
    setObjectName(QStringLiteral("promo.card.") + item.id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    icon_ = new QLabel(this);
    icon_->setObjectName(QStringLiteral("promo.icon"));
    icon_->setFixedWidth(36);
    icon_->setAlignment(Qt::AlignCenter);
    row->addWidget(icon_, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(6);
    title_ = new TitleLabel(QString(), this);
    title_->setObjectName(QStringLiteral("promo.title"));
    title_->setFont(Theme::font(Theme::TextStyle::headline));
    title_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    titleRow->addWidget(title_, 0, Qt::AlignVCenter);
    badge_ = new Badge(this);
    badge_->setObjectName(QStringLiteral("promo.badge"));
    titleRow->addWidget(badge_, 0, Qt::AlignVCenter);
    titleRow->addStretch(1);
    texts->addLayout(titleRow);
    desc_ = new LineLimitedLabel(QString(), 2, this);
    desc_->setFont(Theme::font(Theme::TextStyle::caption));
    desc_->setObjectName(QStringLiteral("promo.desc"));
    texts->addWidget(desc_);
    row->addLayout(texts, 1);

    learnMore_ = new QPushButton(this);
    learnMore_->setObjectName(QStringLiteral("promo.learnMore.") + item.id);
    row->addWidget(learnMore_, 0, Qt::AlignVCenter);
    connect(learnMore_, &QPushButton::clicked, this, [this] {
        if (store_.recordClick(item_, placement_))
            return;
        const LanguageStore::Table& texts = languages_.bundle();
        const std::optional<QUrl> link = PromotionStore::campaignURL(item_.url, placement_);
        Kit::tellNotOpened(this, texts.text(QStringLiteral("launch.pageNotOpened")),
                           formatLocalized(texts.text(QStringLiteral("launch.pageAddress")),
                                           {link ? link->toString() : item_.url}),
                           texts.text(QStringLiteral("common.close")));
    });

    dismiss_ = new QToolButton(this);
    dismiss_->setObjectName(QStringLiteral("promo.dismiss.") + item.id);
    dismiss_->setAutoRaise(true);
    dismiss_->setIconSize(QSize(10, 10));
    dismiss_->setCursor(Qt::PointingHandCursor);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);
    connect(dismiss_, &QToolButton::clicked, this, [this] { store_.dismiss(item_.id); });

    retranslate();
}

QString PromotionCard::imageResource(const std::optional<QString>& name)
{
    if (!name || !isPlainName(*name))
        return {};
    const QString path = QStringLiteral(":/promotions/") + *name;
    return QPixmap(path).isNull() ? QString() : path;
}

void PromotionCard::setItem(const PromotionItem& item)
{
    if (item == item_)
        return;
    item_ = item;
    retranslate();
}

void PromotionCard::updateIcon()
{
    shownImage_ = imageResource(item_.image);
    if (!shownImage_.isEmpty()) {
        shownSymbol_.clear();
        const qreal ratio = devicePixelRatioF();
        QPixmap image =
            QPixmap(shownImage_).scaled(QSize(32, 32) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        image.setDevicePixelRatio(ratio);
        icon_->setPixmap(image);
        icon_->setProperty("symbol", QVariant());
        return;
    }
    // A symbol the table does not know would show as the style's generic icon; the gift stands in.
    shownSymbol_ =
        item_.icon && !Symbols::themeIconName(*item_.icon).isEmpty() ? *item_.icon : QStringLiteral("app.gift");
    Symbols::setSymbol(icon_, shownSymbol_, 28, Theme::brandAccent(this));
}

void PromotionCard::retranslate()
{
    const LanguageStore::Table& texts = languages_.bundle();
    const QString language = languages_.effectiveLanguage();
    title_->setText(item_.localizedTitle(language));
    badge_->setText(texts.text(QStringLiteral("promo.label")));
    const std::optional<QString> desc = item_.localizedDesc(language);
    desc_->setText(desc.value_or(QString()));
    QPalette descPalette = desc_->palette();
    descPalette.setColor(QPalette::WindowText, Theme::secondary(palette()));
    desc_->setPalette(descPalette);
    desc_->setVisible(desc && !desc->isEmpty());
    learnMore_->setText(texts.text(QStringLiteral("promo.learnMore")));
    const QString dismissText = texts.text(QStringLiteral("promo.dismiss"));
    dismiss_->setToolTip(dismissText);
    dismiss_->setAccessibleName(dismissText);
    dismiss_->setIcon(
        QIcon(Symbols::pixmap(QStringLiteral("xmark"), 10, Theme::secondary(palette()), devicePixelRatioF())));
    updateIcon();
}

void PromotionCard::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Every appearance counts; a window coming back from the dock is no new appearance.
    if (!event->spontaneous())
        store_.recordImpression(item_, placement_);
}

void PromotionCard::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Theme::withOpacity(Theme::primary(palette()), 0.05));
    painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
}

void PromotionCard::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        retranslate();
}

PromotionCardView::PromotionCardView(PromotionStore& store, LanguageStore& languages, const QString& placement,
                                     QWidget* parent)
    : QWidget(parent), store_(store), languages_(languages), placement_(placement), layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(8);
    connect(&store_, &PromotionStore::itemsChanged, this, &PromotionCardView::sync);
    connect(&store_, &PromotionStore::dismissedIDsChanged, this, &PromotionCardView::sync);
    connect(&languages_, &LanguageStore::languageChanged, this, [this] {
        for (PromotionCard* card : cards())
            card->retranslate();
    });
    sync();
}

QList<PromotionCard*> PromotionCardView::cards() const
{
    QList<PromotionCard*> ordered;
    for (int i = 0; i < layout_->count(); ++i) {
        if (auto* card = qobject_cast<PromotionCard*>(layout_->itemAt(i)->widget()))
            ordered.append(card);
    }
    return ordered;
}

void PromotionCardView::sync()
{
    // Cards are kept by id, so a card that stays is not shown again and reports no new impression.
    const QList<PromotionItem> visible = store_.visibleItems();
    QSet<QString> ids;
    for (const PromotionItem& item : visible)
        ids.insert(item.id);
    for (auto it = cards_.begin(); it != cards_.end();) {
        if (!ids.contains(it.key()) || !*it) {
            if (PromotionCard* card = *it) {
                layout_->removeWidget(card);
                card->hide();
                card->deleteLater();  // its own dismiss button may be what is running now
            }
            it = cards_.erase(it);
        } else {
            ++it;
        }
    }
    while (layout_->count() > 0)
        delete layout_->takeAt(0);
    QSet<QString> placed;
    for (const PromotionItem& item : visible) {
        if (placed.contains(item.id))
            continue;  // one card per id
        placed.insert(item.id);
        QPointer<PromotionCard>& card = cards_[item.id];
        if (card)
            card->setItem(item);
        else
            card = new PromotionCard(store_, languages_, item, placement_, this);
        layout_->addWidget(card);
    }
}

}  // namespace tarnwick
