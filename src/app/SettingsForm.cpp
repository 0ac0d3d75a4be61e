/*
 * Supplies what the settings tabs share: access to services and a fixed-width form made of titled
 * sections. Each accessor returns the object set in SettingsServices, or the application-wide one
 * if none is set, and decides anew on each call. A tab derives from SettingsForm, calls
 * addSection() from top to bottom and fills the layout it gets back.
 */
#include "app/SettingsForm.h"

#include "app/AppAppearance.h"
#include "app/UpdateController.h"
#include "core/LanguageStore.h"
#include "core/OperationLog.h"
#include "core/ui/Symbols.h"
#include "core/ui/Theme.h"
#include "platform/home/Defaults.h"
#include "platform/system/SecretStore.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tarnwick {

QString DialogSaveChooser::chooseSaveFile(const QString& proposedName, const QString& filter)
{
    // No parent: the dialog is modal for the whole application, not a sheet of one window.
    return QFileDialog::getSaveFileName(nullptr, QString(), proposedName, filter);
}

DialogSaveChooser& DialogSaveChooser::shared()
{
    static DialogSaveChooser chooser;
    return chooser;
}

LanguageStore& SettingsServices::languageStore() const
{
    // The shared store is touched only when no other is set, so a form given its own store leaves
    // the shared one alone.
    return languages ? *languages : LanguageStore::shared();
}

UpdateController& SettingsServices::updateController() const
{
    return updates ? *updates : UpdateController::sharedUpdaterController();
}

OperationLog& SettingsServices::operationLog() const
{
    return log ? *log : OperationLog::shared();
}

AppAppearance& SettingsServices::appAppearance() const
{
    return appearance ? *appearance : AppAppearance::shared();
}

Defaults& SettingsServices::defaultsStore() const
{
    return defaults ? *defaults : Defaults::standard();
}

SecretStore& SettingsServices::secretStore() const
{
    return secrets ? *secrets : SecretStore::standard();
}

SaveChooser& SettingsServices::chooser() const
{
    return saveChooser ? *saveChooser : DialogSaveChooser::shared();
}

QDateTime SettingsServices::currentTime() const
{
    // A replaceable clock lets a caller fix the time; without one each call reads the system's.
    return now ? now() : QDateTime::currentDateTime();
}

SettingsForm::SettingsForm(QWidget* parent) : QWidget(parent)
{
    setFixedWidth(formWidth);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(16, 8, 16, 8);
    column_->setSpacing(14);
}

QVBoxLayout* SettingsForm::addSection(const QString& header, const QString& symbol)
{
    // The symbol belongs to the header row, so it is ignored when the header is empty.
    if (!header.isEmpty()) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        if (!symbol.isEmpty()) {
            auto* icon = new QLabel(this);
            Symbols::setSymbol(icon, symbol, 14, Theme::secondary(palette()));
            row->addWidget(icon);
        }
        auto* title = new QLabel(header, this);
        title->setFont(Theme::font(Theme::TextStyle::subheadline, QFont::DemiBold));
        title->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
        row->addWidget(title, 1);
        column_->addLayout(row);
    }
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("settings.section"));
    // A plain QWidget does not paint its own background; without this the tinted Window colour
    // below would not show.
    panel->setAutoFillBackground(true);
    QPalette framed = panel->palette();
    framed.setColor(QPalette::Window, Theme::withOpacity(Theme::primary(palette()), 0.05));
    panel->setPalette(framed);
    auto* body = new QVBoxLayout(panel);
    body->setContentsMargins(12, 10, 12, 10);
    body->setSpacing(8);
    column_->addWidget(panel);
    // The panel owns this layout: callers add to it but must not delete it.
    return body;
}

QLabel* SettingsForm::caption(const QString& text, QWidget* parent, const QColor& color)
{
    auto* label = new QLabel(text, parent);
    // Markup in a text is shown as written, not rendered.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    label->setFont(Theme::font(Theme::TextStyle::caption));
    QPalette tinted = label->palette();
    // An invalid colour selects the secondary one, computed from the label's palette before it is
    // changed.
    tinted.setColor(QPalette::WindowText, color.isValid() ? color : Theme::secondary(tinted));
    label->setPalette(tinted);
    return label;
}

}  // namespace tarnwick
