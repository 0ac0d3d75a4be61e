#pragma once
#include "cleanup/ui/PermissionGuide.h"

#include <memory>

namespace tarnwick {

class HelperServiceManager;

// Shows how to approve the privileged helper, polls its service status and closes itself once enabled.
class HelperGuideView : public PermissionGuide {
    Q_OBJECT
public:
    // The name the user looks for where the helper is approved.
    static inline const QString settingsItemName = QStringLiteral("Tarnwick");

    struct Options {
        std::shared_ptr<HelperServiceManager> services;  // none: the shared helper client's
        LanguageStore* languages = nullptr;              // none: the shared store
        Timing timing;
    };

    explicit HelperGuideView(std::function<void()> onDismiss, QWidget* parent = nullptr);
    HelperGuideView(std::function<void()> onDismiss, Options options, QWidget* parent = nullptr);

protected:
    void askGranted(std::function<void(bool)> answer) override;
    void openSettings() override;

private:
    std::shared_ptr<HelperServiceManager> services() const;
    Options options_;
};

}  // namespace tarnwick
