#include "cleanup/ui/PermissionGuide.h"

#include "core/LanguageStore.h"
#include "core/ui/ButtonStyles.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSequentialAnimationGroup>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tarnwick {
namespace {

constexpr int kSheetWidth = 440;
constexpr int kContentWidth = 384;
constexpr int kIndent = 30;

// The step number in a circle of the brand colour.
class StepNumber : public QWidget {
public:
    StepNumber(int number, QWidget* parent) : QWidget(parent), number_(number) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::brandAccent(this));
        p.drawEllipse(rect());
        p.setPen(Qt::white);
        p.setFont(Theme::font(Theme::TextStyle::caption, QFont::Bold));
        p.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }

private:
    int number_;
};

// A widget with `layout`, indented from the leading edge.
QWidget* indented(QLayout* layout, QWidget* parent)
{
    auto* box = new QWidget(parent);
    layout->setContentsMargins(kIndent, 0, 0, 0);
    box->setLayout(layout);
    return box;
}

}  // namespace

SampleSwitchRow::SampleSwitchRow(const QIcon& icon, bool handBeforeSwitch, QWidget* parent)
    : QWidget(parent), icon_(icon), handBeforeSwitch_(handBeforeSwitch)
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SampleSwitchRow::setName(const QString& name)
{
    name_ = name;
    update();
}

QSize SampleSwitchRow::sizeHint() const
{
    return {kContentWidth - kIndent, 28 + 2 * 9};
}

void SampleSwitchRow::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor accent = Theme::brandAccent(this);
    const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
    QPainterPath path;
    path.addRoundedRect(frame, 9, 9);
    p.fillPath(path, Theme::withOpacity(Theme::primary(palette()), 0.05));
    QPen dashed(Theme::withOpacity(accent, 0.8), 1.5);
    dashed.setDashPattern({5 / 1.5, 3 / 1.5});  // in line widths: dashes of 5, gaps of 3
    p.setPen(dashed);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);

    const int left = 12, right = width() - 12, midY = height() / 2;
    int x = left;
    if (!icon_.isNull())
        icon_.paint(&p, QRect(x, midY - 14, 28, 28));
    x += 28 + 10;

    const QSizeF switchSize(34, 20);
    const int handSide = 11;
    // From the trailing edge: the switch, then the hand before it, or the hand last.
    const qreal switchX = handBeforeSwitch_ ? right - switchSize.width() : right - handSide - 10 - switchSize.width();
    const qreal handX = handBeforeSwitch_ ? switchX - 10 - handSide : right - handSide;

    QFont nameFont = font();
    nameFont.setPixelSize(13);
    nameFont.setWeight(QFont::Medium);
    p.setFont(nameFont);
    p.setPen(Theme::primary(palette()));
    const int nameRight = int(handBeforeSwitch_ ? handX - 6 : switchX) - 10;
    const QString shown = QFontMetrics(nameFont).elidedText(name_, Qt::ElideMiddle, std::max(0, nameRight - x));
    p.drawText(QRect(x, 0, std::max(0, nameRight - x), height()), Qt::AlignVCenter | Qt::AlignLeft, shown);

    p.drawPixmap(QPointF(handX, midY - handSide / 2.0),
                 Symbols::pixmap(QStringLiteral("hand.point.up.left.fill"), handSide, accent, devicePixelRatioF()));

    // The switch, on: a green capsule with the white knob at its trailing end.
    const QRectF capsule(QPointF(switchX, midY - switchSize.height() / 2), switchSize);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::green(Theme::colorScheme(this)));
    p.drawRoundedRect(capsule, 10, 10);
    const QRectF knob(capsule.right() - 2 - 16, capsule.top() + 2, 16, 16);
    p.setBrush(QColor(0, 0, 0, 64));
    p.drawEllipse(knob.translated(0, 0.5).adjusted(-0.5, -0.5, 0.5, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
}

PulsingDot::PulsingDot(QWidget* parent) : QWidget(parent)
{
    setFixedSize(6, 6);
    animation_ = new QSequentialAnimationGroup(this);
    for (const auto& [from, to] : {std::pair{1.0, 0.25}, std::pair{0.25, 1.0}}) {
        auto* step = new QVariantAnimation(animation_);
        step->setStartValue(from);
        step->setEndValue(to);
        step->setDuration(900);
        step->setEasingCurve(QEasingCurve::InOutQuad);
        connect(step, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            opacity_ = value.toReal();
            update();
        });
        animation_->addAnimation(step);
    }
    animation_->setLoopCount(-1);
}

void PulsingDot::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!pulse_) {
        pulse_ = true;
        animation_->start();
    }
}

void PulsingDot::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::withOpacity(Theme::green(Theme::colorScheme(this)), opacity_));
    p.drawEllipse(rect());
}

PermissionGuide::PermissionGuide(Content content, std::function<void()> onDismiss, LanguageStore* languages,
                                 Timing timing, QWidget* parent)
    : QDialog(parent), content_(std::move(content)), onDismiss_(std::move(onDismiss)),
      languages_(languages ? *languages : LanguageStore::shared()), timing_(timing)
{
    setFixedWidth(kSheetWidth);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    pages_ = new QStackedWidget(this);
    // Both states keep the sheet's width; the height follows the state shown.
    pages_->setFixedWidth(kSheetWidth - 2 * 28);
    outer->addWidget(pages_);

    QLabel* desc = nullptr;
    QLabel* detecting = nullptr;
    pages_->addWidget(buildGuidePage(desc, detecting));
    pages_->addWidget(buildGrantedPage());
    showPage(0);

    // Secondary texts.
    for (const auto& [label, key] : texts_) {
        if (label == desc || label == detecting || key == content_.rowNoteKey || key == content_.restartNoteKey ||
            key == content_.notListedKey) {
            QPalette dim = label->palette();
            dim.setColor(QPalette::WindowText, Theme::secondary(palette()));
            label->setPalette(dim);
        }
    }

    poll_ = new QTimer(this);
    poll_->setInterval(int(timing_.pollInterval.count()));
    connect(poll_, &QTimer::timeout, this, &PermissionGuide::checkAccess);
    connect(&languages_, &LanguageStore::languageChanged, this, &PermissionGuide::retranslate);
    retranslate();
}

// The guide: what the permission is for, the steps to grant it with a sample of the row to switch on, and
// the buttons. `desc` and `detecting` are the labels shown dimmed.
QWidget* PermissionGuide::buildGuidePage(QLabel*& desc, QLabel*& detecting)
{
    const QString& k = content_.keyPrefix;
    auto* guide = new QWidget(pages_);
    guide->setObjectName(QStringLiteral("guidePage"));
    auto* column = new QVBoxLayout(guide);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(
        Kit::fixedSymbol(QStringLiteral("lock.shield"), 40, Theme::orange(Theme::colorScheme(this)), guide), 0,
        Qt::AlignHCenter);
    QLabel* title = text(k + QStringLiteral("title"), guide);
    title->setFont(Theme::font(Theme::TextStyle::title3, QFont::Bold));
    title->setAlignment(Qt::AlignCenter);
    title->setFixedWidth(kContentWidth);
    column->addWidget(title, 0, Qt::AlignHCenter);
    desc = text(k + QStringLiteral("desc"), guide);
    desc->setFont(Theme::font(Theme::TextStyle::subheadline));
    desc->setAlignment(Qt::AlignCenter);
    desc->setFixedWidth(kContentWidth);
    column->addWidget(desc, 0, Qt::AlignHCenter);

    column->addWidget(buildSteps(guide), 0, Qt::AlignHCenter);

    auto* waiting = new QHBoxLayout;
    waiting->setSpacing(6);
    dot_ = new PulsingDot(guide);
    waiting->addWidget(dot_, 0, Qt::AlignVCenter);
    detecting = text(k + QStringLiteral("detecting"), guide, false);
    detecting->setFont(Theme::font(Theme::TextStyle::caption));
    waiting->addWidget(detecting);
    column->addLayout(waiting);
    column->setAlignment(waiting, Qt::AlignHCenter);

    if (!content_.notListedKey.isEmpty()) {
        QLabel* notListed = text(content_.notListedKey, guide);
        notListed->setFont(Theme::font(Theme::TextStyle::caption));
        notListed->setFixedWidth(kContentWidth);
        column->addWidget(notListed, 0, Qt::AlignHCenter);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    later_ = new StyledButton(StyledButton::Kind::secondary, {}, guide);
    later_->setObjectName(k + QStringLiteral("later"));
    open_ = new StyledButton(StyledButton::Kind::brand, {}, guide);
    open_->setObjectName(k + QStringLiteral("open"));
    buttons->addWidget(later_);
    buttons->addWidget(open_);
    column->addLayout(buttons);
    column->setAlignment(buttons, Qt::AlignHCenter);
    connect(later_, &QAbstractButton::clicked, this, [this] {
        if (onDismiss_)
            onDismiss_();
    });
    connect(open_, &QAbstractButton::clicked, this, [this] { openSettings(); });
    open_->setVisible(content_.opensSettings);
    return guide;
}

QWidget* PermissionGuide::buildSteps(QWidget* guide)
{
    const QString& k = content_.keyPrefix;
    auto* steps = new QWidget(guide);
    steps->setFixedWidth(kContentWidth);
    auto* stepColumn = new QVBoxLayout(steps);
    stepColumn->setContentsMargins(0, 0, 0, 0);
    stepColumn->setSpacing(12);
    const auto stepRow = [&](int number, const QString& key) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(new StepNumber(number, steps), 0, Qt::AlignTop);
        QLabel* label = text(key, steps);
        label->setFont(Theme::font(Theme::TextStyle::subheadline));
        row->addWidget(label, 1, Qt::AlignTop);
        stepColumn->addLayout(row);
    };
    const QColor accent = Theme::brandAccent(this);
    stepRow(1, content_.stepsKeys[0]);
    stepRow(2, content_.stepsKeys[1]);
    {
        auto* hint = new QVBoxLayout;
        hint->setSpacing(6);
        auto* hintLine = new QHBoxLayout;
        hintLine->setSpacing(4);
        hintLine->addWidget(Kit::fixedSymbol(QStringLiteral("arrow.down"), 9, accent, steps));
        QLabel* rowHint = text(k + QStringLiteral("rowHint"), steps, false);
        rowHint->setFont(Theme::font(Theme::TextStyle::caption2, QFont::Medium));
        QPalette hintPalette = rowHint->palette();
        hintPalette.setColor(QPalette::WindowText, accent);
        rowHint->setPalette(hintPalette);
        hintLine->addWidget(rowHint, 1);
        hint->addLayout(hintLine);
        QIcon icon = QApplication::windowIcon();
        row_ = new SampleSwitchRow(icon, content_.handBeforeSwitch, steps);
        row_->setObjectName(QStringLiteral("sampleRow"));
        row_->setName(content_.rowName);
        hint->addWidget(row_);
        if (!content_.rowNoteKey.isEmpty()) {
            QLabel* note = text(content_.rowNoteKey, steps);
            note->setFont(Theme::font(Theme::TextStyle::caption2));
            hint->addWidget(note);
        }
        stepColumn->addWidget(indented(hint, steps));
    }
    stepRow(3, content_.stepsKeys[2]);
    stepRow(4, content_.stepsKeys[3]);
    if (!content_.restartNoteKey.isEmpty()) {
        auto* note = new QHBoxLayout;
        note->setSpacing(6);
        note->addWidget(Kit::fixedSymbol(QStringLiteral("info.circle"), 12, Theme::secondary(palette()), steps), 0,
                        Qt::AlignTop);
        QLabel* restart = text(content_.restartNoteKey, steps);
        restart->setFont(Theme::font(Theme::TextStyle::caption));
        note->addWidget(restart, 1, Qt::AlignTop);
        stepColumn->addWidget(indented(note, steps));
    }
    return steps;
}

// The success state.
QWidget* PermissionGuide::buildGrantedPage()
{
    const QString& k = content_.keyPrefix;
    auto* done = new QWidget(pages_);
    done->setObjectName(QStringLiteral("grantedPage"));
    auto* doneColumn = new QVBoxLayout(done);
    doneColumn->setContentsMargins(0, 0, 0, 0);
    doneColumn->setSpacing(16);
    doneColumn->addWidget(
        Kit::fixedSymbol(QStringLiteral("checkmark.circle.fill"), 44, Theme::green(Theme::colorScheme(this)), done), 0,
        Qt::AlignHCenter);
    QLabel* grantedText = text(k + QStringLiteral("granted"), done, false);
    grantedText->setFont(Theme::font(Theme::TextStyle::headline));
    doneColumn->addWidget(grantedText, 0, Qt::AlignHCenter);
    return done;
}

bool PermissionGuide::pulse() const
{
    return dot_->pulse();
}

QLabel* PermissionGuide::text(const QString& key, QWidget* parent, bool wraps)
{
    QLabel* label = wraps ? new WrappingLabel({}, parent) : new QLabel(parent);
    label->setObjectName(key);
    label->setWordWrap(wraps);
    texts_.append({label, key});
    return label;
}

QString PermissionGuide::lookup(const QString& key) const
{
    const QString raw = languages_.bundle().text(key);
    if (key == content_.stepsKeys[0] && !content_.step1Argument.isEmpty())
        return formatLocalized(raw, {content_.step1Argument});
    if (key == content_.rowNoteKey)
        return formatLocalized(raw, {content_.rowNoteArgument});
    return raw;
}

void PermissionGuide::retranslate()
{
    for (const auto& [label, key] : texts_)
        if (label)
            label->setText(lookup(key));
    later_->setText(lookup(content_.keyPrefix + QStringLiteral("later")));
    open_->setText(lookup(content_.keyPrefix + QStringLiteral("open")));
    adjustSize();
}

void PermissionGuide::showPage(int index)
{
    // Only the page shown counts for the sheet's size, so the success state is not as tall as the guide.
    for (int i = 0; i < pages_->count(); ++i)
        pages_->widget(i)->setSizePolicy(i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                         i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    pages_->setCurrentIndex(index);
    adjustSize();
}

void PermissionGuide::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // The first tick comes one interval after the sheet appears.
    if (!poll_->isActive())
        poll_->start();
}

void PermissionGuide::keyPressEvent(QKeyEvent* event)
{
    if (!granted_ && content_.opensSettings && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        open_->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void PermissionGuide::reject()
{
    if (onDismiss_)
        onDismiss_();
}

void PermissionGuide::checkAccess()
{
    if (granted_ || asking_)
        return;
    asking_ = true;
    askGranted([this](bool granted) {
        asking_ = false;
        if (granted_ || !granted)
            return;
        granted_ = true;
        poll_->stop();
        showPage(1);
        QTimer::singleShot(timing_.dismissDelay, this, [this] {
            if (onDismiss_)
                onDismiss_();
        });
    });
}

}  // namespace tarnwick
