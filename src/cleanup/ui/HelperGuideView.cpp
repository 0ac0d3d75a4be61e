#include "cleanup/ui/HelperGuideView.h"

#include "cleanup/executor/HelperClient.h"
#include "core/LanguageStore.h"
#include "platform/system/HelperServiceManager.h"

namespace tarnwick {

HelperGuideView::HelperGuideView(std::function<void()> onDismiss, QWidget* parent)
    : HelperGuideView(std::move(onDismiss), Options(), parent)
{
}

HelperGuideView::HelperGuideView(std::function<void()> onDismiss, Options options, QWidget* parent)
    : PermissionGuide(
          Content{
              .keyPrefix = QStringLiteral("helper.guide."),
              .step1Argument = (options.languages ? *options.languages : LanguageStore::shared()).appDisplayName(),
              .rowName = settingsItemName,
              .handBeforeSwitch = true,
              .rowNoteKey = QStringLiteral("helper.settingsNameHint"),
              .rowNoteArgument = settingsItemName,
              .stepsKeys = {QStringLiteral("helper.guide.step1"), QStringLiteral("helper.guide.step2"),
                            QStringLiteral("helper.guide.step3"), QStringLiteral("helper.guide.step4")},
          },
          std::move(onDismiss), options.languages, options.timing, parent),
      options_(options)
{
    setObjectName(QStringLiteral("HelperGuideView"));
}

std::shared_ptr<HelperServiceManager> HelperGuideView::services() const
{
    return options_.services ? options_.services : HelperClient::shared().sharedServices();
}

void HelperGuideView::askGranted(std::function<void(bool)> answer)
{
    readStatusInBackground(services(), this, [answer = std::move(answer)](HelperServiceStatus status) {
        answer(status == HelperServiceStatus::enabled);
    });
}

void HelperGuideView::openSettings()
{
    // On Linux the approval is the administrator's prompt that enabling the service brings up; the poll
    // sees the outcome. A failure to bring it up is not reported, as a settings page that did not open.
    (void)services()->openApprovalSettings();
}

}  // namespace tarnwick
