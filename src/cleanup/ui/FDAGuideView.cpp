/*
 * Fills the general permission guide with the Full Disk Access texts and supplies its two actions:
 * asking whether access is granted and opening the settings pane. The same pane address decides at
 * construction whether the guide opens settings and is later what gets opened, so the two agree.
 */
#include "cleanup/ui/FDAGuideView.h"

#include "core/LanguageStore.h"
#include "platform/fs/FullDiskAccess.h"
#include "platform/gui/Launcher.h"

#include <QUrl>

namespace tarnwick {

FDAGuideView::FDAGuideView(std::function<void()> onDismiss, QWidget* parent)
    : FDAGuideView(std::move(onDismiss), Options(), parent)
{
}

// The base is built before options_, so languages and timing are read from the parameter while it
// is still whole; only then is it moved into the member.
FDAGuideView::FDAGuideView(std::function<void()> onDismiss, Options options, QWidget* parent)
    : PermissionGuide(
          Content{
              .keyPrefix = QStringLiteral("fda."),
              .rowName = (options.languages ? *options.languages : LanguageStore::shared()).appDisplayName(),
              .handBeforeSwitch = false,
              .stepsKeys = {QStringLiteral("fda.step1"), QStringLiteral("fda.step2"),
                            QStringLiteral("fda.step2precise"), QStringLiteral("fda.step3")},
              .restartNoteKey = QStringLiteral("fda.step3restart"),
              .notListedKey = QStringLiteral("fda.notListed"),
              .opensSettings = Launcher::accepts(QUrl(kFullDiskAccessPane)),
          },
          std::move(onDismiss), options.languages, options.timing, parent),
      options_(std::move(options))
{
    setObjectName(QStringLiteral("FDAGuideView"));
}

// Runs the probe on the calling thread and calls the answer before returning, so a slow probe
// holds up the caller.
void FDAGuideView::askGranted(std::function<void(bool)> answer)
{
    // Every failure of the probe only means "not yet"; the next tick tries again.
    answer(options_.probe ? options_.probe() : FullDiskAccess::isGranted());
}

void FDAGuideView::openSettings()
{
    // A configured launcher is held as a plain pointer and must outlive this view.
    Launcher& launcher = options_.launcher ? *options_.launcher : Launcher::system();
    launcher.openUrl(QUrl(kFullDiskAccessPane));
}

}  // namespace tarnwick
