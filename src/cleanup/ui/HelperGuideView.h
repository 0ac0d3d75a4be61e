#pragma once
#include "cleanup/ui/PermissionGuide.h"

namespace tarnwick {

class HelperServiceManager;

// Shows how to approve the privileged helper, polls its service status and closes itself once enabled.
class HelperGuideView : public PermissionGuide {
    Q_OBJECT
public:
    // The name the user looks for where the helper is approved.
    static inline const QString settingsItemName = QStringLiteral("Tarnwick");

    struct Options {
        HelperServiceManager* services = nullptr;  // none: the shared helper client's
        LanguageStore* languages = nullptr;        // none: the shared store
        Timing timing;
    };

    explicit HelperGuideView(std::function<void()> onDismiss, QWidget* parent = nullptr);
    HelperGuideView(std::function<void()> onDismiss, Options options, QWidget* parent = nullptr);

protected:
    bool isGranted() override;
    void openSettings() override;

private:
    HelperServiceManager& services() const;
    Options options_;
};

}  // namespace tarnwick
