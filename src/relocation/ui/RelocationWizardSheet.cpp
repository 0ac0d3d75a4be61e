#include "relocation/ui/RelocationWizardSheet.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QShortcut>
#include <QVBoxLayout>

#include <cmath>

#include "core/ui/ButtonStyles.h"
#include "core/ui/ElidedLabel.h"
#include "core/ui/RoundedPanel.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "core/ui/WidgetKit.h"
#include "core/ui/WrappingLabel.h"
#include "platform/data/Format.h"
#include "relocation/ui/RelocationPanelView.h"
#include "scan/SizeAccountant.h"

namespace tarnwick {

namespace {

QString tr_(const char* key)
{
    return RelocationStore::text(QString::fromLatin1(key));
}

using Kit::styled;

QHBoxLayout* symbolRow(const QString& symbol, const QColor& color, const QString& text, QWidget* owner, int spacing)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(spacing);
    auto* icon = new QLabel;
    Symbols::setSymbol(icon, symbol, 11, color);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(styled(new WrappingLabel(text), Theme::TextStyle::caption, Theme::primary(owner->palette())), 1);
    return row;
}

}  // namespace

RelocationWizardSheet::RelocationWizardSheet(RelocationStore& store, QWidget* parent) : QDialog(parent), store_(store)
{
    setObjectName(QStringLiteral("relocation.wizard"));
    setModal(true);
    setFixedWidth(560);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    connect(&store_, &RelocationStore::changed, this, &RelocationWizardSheet::rebuild);
    rebuild();
}

void RelocationWizardSheet::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // Showing a window forgets that its focus was to be drawn.
    setAttribute(Qt::WA_KeyboardFocusChange);
    if (QWidget* focus = focusWidget())
        focus->update();
}

QString RelocationWizardSheet::title() const
{
    const QString name =
        store_.state().wizardRule ? RelocationStore::text(store_.state().wizardRule->nameKey) : QString();
    return formatLocalized(tr_("relocation.wizard.title"), {name});
}

void RelocationWizardSheet::rebuild()
{
    QWidget* focus = focusWidget();
    const QString focused = body_ && focus && body_->isAncestorOf(focus) ? focus->objectName() : QString();
    if (body_) {
        layout()->removeWidget(body_);
        body_->hide();
        body_->setParent(nullptr);
        body_->deleteLater();
    }
    body_ = new QWidget(this);
    body_->setFixedWidth(520);
    auto* column = new QVBoxLayout(body_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    if (store_.state().wizardRecord)
        buildDone(column);
    else if (store_.state().isWorking)
        buildRunning(column);
    else
        buildConfirm(column);
    layout()->addWidget(body_);

    // A new step puts the focus on its first control and draws it, so Space and Return visibly go somewhere;
    // the same step drawn again keeps the focus where it was.
    QWidget* keep = focused.isEmpty() ? nullptr : body_->findChild<QWidget*>(focused);
    if (body_->objectName() != shownStep_ || !keep || !keep->isEnabled()) {
        shownStep_ = body_->objectName();
        setAttribute(Qt::WA_KeyboardFocusChange);
        keep = firstFocus_;
    }
    if (keep)
        keep->setFocus(Qt::TabFocusReason);
}

void RelocationWizardSheet::buildConfirm(QVBoxLayout* column)
{
    body_->setObjectName(QStringLiteral("relocation.wizard.confirm"));
    column->addWidget(styled(new QLabel(title()), Theme::TextStyle::title3, Theme::primary(palette()), QFont::Bold));

    auto* facts = new QVBoxLayout;
    facts->setSpacing(8);
    auto fact = [&](const char* key, const QString& value, const QString& name) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = styled(new QLabel(tr_(key)), Theme::TextStyle::caption, Theme::secondary(palette()));
        label->setFixedWidth(72);
        row->addWidget(label, 0, Qt::AlignTop);
        // At most two lines, cut in the middle: a long path keeps its start and its end.
        auto* text = new ElidedLabel(value);
        text->setMaximumLineCount(2);
        text->setFont(Theme::font(Theme::TextStyle::callout));
        QPalette p = text->palette();
        p.setColor(QPalette::WindowText, Theme::primary(palette()));
        text->setPalette(p);
        text->setObjectName(name);
        row->addWidget(text, 1);
        facts->addLayout(row);
    };
    const auto& data = store_.state().pendingDataURL;
    fact("relocation.wizard.source", data ? RelocationPanelView::abbreviatedPath(*data) : QStringLiteral("—"),
         QStringLiteral("relocation.wizard.source"));
    std::int64_t size = 0;
    if (store_.state().wizardRule)
        for (const auto& row : store_.state().appRows)
            if (row.rule.id == store_.state().wizardRule->id) {
                size = row.sizeBytes;
                break;
            }
    fact("relocation.wizard.size", RelocationPanelView::sizeText(size), QStringLiteral("relocation.wizard.size"));
    const auto& volume = store_.state().destinationVolume;
    fact("relocation.wizard.target",
         volume ? formatLocalized(tr_("relocation.wizard.targetDetail"),
                                  {volume->name, SizeAccountant::format(volume->availableBytes).text()})
                : tr_("deepclean.noDestination"),
         QStringLiteral("relocation.wizard.target"));
    column->addLayout(facts);

    const QColor orange = Theme::orange(Theme::colorScheme(this));
    auto* warnings = new RoundedPanel(Theme::withOpacity(orange, 0.08), Qt::transparent, 8);
    auto* list = new QVBoxLayout(warnings);
    list->setContentsMargins(10, 10, 10, 10);
    list->setSpacing(6);
    for (const char* key :
         {"relocation.wizard.warnQuit", "relocation.wizard.warnUnplug", "relocation.wizard.warnNoBackup"})
        list->addLayout(symbolRow(QStringLiteral("exclamationmark.triangle.fill"), orange, tr_(key), this, 6));
    column->addWidget(warnings);

    if (store_.state().wizardError) {
        auto* error = styled(new WrappingLabel(*store_.state().wizardError), Theme::TextStyle::callout, orange);
        error->setObjectName(QStringLiteral("relocation.wizard.error"));
        column->addWidget(error);
    }
    auto* acknowledge = new QCheckBox(tr_("relocation.wizard.acknowledge"));
    acknowledge->setObjectName(QStringLiteral("relocation.wizard.acknowledge"));
    acknowledge->setChecked(acknowledged_);
    column->addWidget(acknowledge);
    firstFocus_ = acknowledge;

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch();
    auto* cancel = new StyledButton(StyledButton::Kind::secondary, tr_("common.cancel"));
    cancel->setObjectName(QStringLiteral("relocation.wizard.cancel"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { store_.closeWizard(); });
    buttons->addWidget(cancel);
    auto* start = new StyledButton(StyledButton::Kind::brand, tr_("relocation.wizard.start"));
    start->setObjectName(QStringLiteral("relocation.wizard.start"));
    auto enableStart = [this, start] { start->setEnabled(acknowledged_ && store_.destinationSupported()); };
    enableStart();
    connect(acknowledge, &QCheckBox::toggled, this, [this, enableStart](bool on) {
        acknowledged_ = on;
        enableStart();
    });
    connect(start, &QAbstractButton::clicked, this, [this] { store_.startMigration(); });
    buttons->addWidget(start);
    column->addLayout(buttons);
    // Start Moving is the default button once it may be pressed: Return starts the move from anywhere in the
    // sheet but a focused button of its own (Cancel takes Return while its ring shows).
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), start);
        connect(shortcut, &QShortcut::activated, start, [start] {
            if (start->isEnabled())
                start->click();
        });
    }
}

void RelocationWizardSheet::buildRunning(QVBoxLayout* column)
{
    body_->setObjectName(QStringLiteral("relocation.wizard.running"));
    column->addWidget(styled(new QLabel(title()), Theme::TextStyle::title3, Theme::primary(palette()), QFont::Bold));
    auto* bar = new QProgressBar;
    bar->setRange(0, 1000);
    bar->setValue(int(std::round(store_.state().progress * 1000)));
    bar->setTextVisible(false);
    column->addWidget(bar);
    auto* row = new QHBoxLayout;
    auto* phase = styled(new QLabel(RelocationPanelView::phaseLabel(store_.state().phase)), Theme::TextStyle::callout,
                         Theme::secondary(palette()));
    phase->setObjectName(QStringLiteral("relocation.wizard.phase"));
    row->addWidget(phase);
    row->addStretch();
    auto* percent = styled(new QLabel(RelocationPanelView::percentText(store_.state().progress)),
                           Theme::TextStyle::callout, Theme::secondary(palette()));
    percent->setObjectName(QStringLiteral("relocation.wizard.percent"));
    row->addWidget(percent);
    column->addLayout(row);
    column->addWidget(styled(new WrappingLabel(tr_("relocation.wizard.runningHint")), Theme::TextStyle::caption,
                             Theme::withOpacity(Theme::secondary(palette()), 0.7)));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new StyledButton(StyledButton::Kind::secondary, tr_("relocation.wizard.cancelWork"));
    cancel->setObjectName(QStringLiteral("relocation.wizard.cancelWork"));
    connect(cancel, &QAbstractButton::clicked, this, [this] { store_.cancelWork(); });
    buttons->addWidget(cancel);
    firstFocus_ = cancel;
    column->addLayout(buttons);
}

void RelocationWizardSheet::buildDone(QVBoxLayout* column)
{
    body_->setObjectName(QStringLiteral("relocation.wizard.done"));
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    auto* icon = new QLabel;
    Symbols::setSymbol(icon, QStringLiteral("checkmark.circle.fill"), 22, Theme::green(Theme::colorScheme(this)));
    head->addWidget(icon);
    head->addWidget(styled(new QLabel(tr_("relocation.wizard.doneTitle")), Theme::TextStyle::title3,
                           Theme::primary(palette()), QFont::Bold),
                    1);
    column->addLayout(head);
    column->addWidget(styled(new WrappingLabel(tr_("relocation.wizard.doneHint")), Theme::TextStyle::callout,
                             Theme::secondary(palette())));
    auto* checks = new QVBoxLayout;
    checks->setSpacing(6);
    for (const char* key :
         {"relocation.wizard.checkOpen", "relocation.wizard.checkUse", "relocation.wizard.checkRollback"})
        checks->addLayout(symbolRow(QStringLiteral("checkmark"), Theme::brandAccent(this), tr_(key), this, 6));
    column->addLayout(checks);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    const RelocationRecord record = *store_.state().wizardRecord;
    auto* open = new StyledButton(StyledButton::Kind::secondary, tr_("relocation.wizard.openApp"));
    open->setObjectName(QStringLiteral("relocation.wizard.openApp"));
    connect(open, &QAbstractButton::clicked, this, [this, record] { store_.openApp(record.bundleIDs); });
    buttons->addWidget(open);
    buttons->addStretch();
    auto* rollback = new StyledButton(StyledButton::Kind::secondary, tr_("relocation.wizard.rollback"));
    rollback->setObjectName(QStringLiteral("relocation.wizard.rollback"));
    // The sheet goes first, so the panel's strip shows the rollback.
    connect(rollback, &QAbstractButton::clicked, this, [this, record] {
        store_.closeWizard();
        store_.rollback(record);
    });
    buttons->addWidget(rollback);
    auto* finish = new StyledButton(StyledButton::Kind::brand, tr_("relocation.wizard.finish"));
    finish->setObjectName(QStringLiteral("relocation.wizard.finish"));
    connect(finish, &QAbstractButton::clicked, this, [this] { store_.closeWizard(); });
    buttons->addWidget(finish);
    firstFocus_ = finish;
    column->addLayout(buttons);
}

}  // namespace tarnwick
