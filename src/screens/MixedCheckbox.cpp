#include "screens/MixedCheckbox.h"

#include <QPointer>

namespace tarnwick {

MixedCheckbox::MixedCheckbox(const QString& label, std::function<void()> onToggle, QWidget* parent)
    : QCheckBox(parent), onToggle_(std::move(onToggle))
{
    setTristate(true);
    setLabel(label);
    setFixedSize(18, 18);
    showState();
}

void MixedCheckbox::setState(bool isOn, bool isMixed)
{
    isOn_ = isOn;
    isMixed_ = isMixed;
    showState();
}

void MixedCheckbox::setLabel(const QString& label)
{
    setAccessibleName(label);
}

void MixedCheckbox::nextCheckState()
{
    QPointer<MixedCheckbox> self(this);
    // A copy, so a callback that replaces itself still runs to its end.
    if (const auto toggle = onToggle_)
        toggle();
    if (self)
        showState();
}

void MixedCheckbox::showState()
{
    setCheckState(isMixed_ ? Qt::PartiallyChecked : isOn_ ? Qt::Checked : Qt::Unchecked);
}

}  // namespace tarnwick
