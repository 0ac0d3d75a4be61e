#pragma once
#include "cleanup/ui/PermissionGuide.h"

namespace tarnwick {

class Launcher;

// Walks the user through giving Tarnwick access to the home folder, and closes itself once it has it.
class FDAGuideView : public PermissionGuide {
    Q_OBJECT
public:
    // The macOS settings pane the guide asks for. Linux has no such page: the launcher refuses it, so the
    // guide offers no button for it and its steps say what to do instead.
    static inline const QString kFullDiskAccessPane =
        QStringLiteral("x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_AllFiles");

    struct Options {
        std::function<bool()> probe;         // none: the Full Disk Access probe
        Launcher* launcher = nullptr;        // none: the desktop's
        LanguageStore* languages = nullptr;  // none: the shared store
        Timing timing;
    };

    explicit FDAGuideView(std::function<void()> onDismiss, QWidget* parent = nullptr);
    FDAGuideView(std::function<void()> onDismiss, Options options, QWidget* parent = nullptr);

protected:
    void askGranted(std::function<void(bool)> answer) override;
    void openSettings() override;

private:
    Options options_;
};

}  // namespace tarnwick
