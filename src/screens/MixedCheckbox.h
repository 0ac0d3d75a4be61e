#pragma once
#include <QCheckBox>

#include <functional>

namespace tarnwick {

// A check box with a third, mixed state that only ever shows what its owner's model says: a click runs
// `onToggle` and then puts back the state last given by `setState`, so the owner's model (which calls
// `setState` when it changes) is the only source of the state shown.
class MixedCheckbox final : public QCheckBox {
    Q_OBJECT
public:
    MixedCheckbox(const QString& label, std::function<void()> onToggle, QWidget* parent = nullptr);

    // Mixed whenever `isMixed`, else on or off by `isOn`.
    void setState(bool isOn, bool isMixed);
    bool isOn() const { return isOn_; }
    bool isMixed() const { return isMixed_; }

    // The accessible name; the box shows no title.
    void setLabel(const QString& label);
    QString label() const { return accessibleName(); }

    // Runs on the next click.
    void setOnToggle(std::function<void()> onToggle) { onToggle_ = std::move(onToggle); }

protected:
    void nextCheckState() override;

private:
    void showState();

    std::function<void()> onToggle_;
    bool isOn_ = false;
    bool isMixed_ = false;
};

}  // namespace tarnwick
