#pragma once
#include "uninstaller/AppFootprint.h"
#include "uninstaller/UninstallContext.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QPromise>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnwick {

class UninstallStateHolder;
struct UninstallState;

// The run of a confirmed selection: the app is asked to quit and goes first (to the Trash, through the
// helper, or by the Flatpak tool or the package manager); the other items follow only once it is gone,
// the user's to the Trash and the rest through the helper. Each item has its own outcome in the result,
// and the log has a line for each.
class UninstallRunFlow final : public QObject {
    Q_OBJECT
public:
    UninstallRunFlow(UninstallContext& context, UninstallStateHolder& state);
    ~UninstallRunFlow() override;

    // Starts the run of the selection shown and returns at once; the phase says when it is done.
    void confirm();
    // The run itself; the future ends with it.
    QFuture<void> perform(const QList<FootprintEntry>& entries, const AppFootprint& footprint, const QString& appPath,
                          const QString& bundleID);
    // Asks every instance to end and ends those still running after two seconds; false when one still runs
    // a moment after that.
    QFuture<bool> quitApp(const AppInventory::AppRecord& app);
    // True once no instance of the app runs, false when `timeout` passes first.
    QFuture<bool> waitUntilExited(const AppInventory::AppRecord& app, std::chrono::duration<double> timeout);

private:
    using Record = AppInventory::AppRecord;
    struct RunState;

    const UninstallState& state() const;
    void pollExit(const Record& app, std::chrono::steady_clock::time_point deadline,
                  std::shared_ptr<QPromise<bool>> promise);
    void removeApp(std::shared_ptr<RunState> run);
    void afterAppRemoval(std::shared_ptr<RunState> run, bool removed);
    void keepWithApp(std::shared_ptr<RunState> run);
    enum class Way { userTrash, helper };
    // Sends one group of items the one way and goes on with `next` once they are back.
    void runGroup(std::shared_ptr<RunState> run, QList<FootprintEntry> group, Way way, std::function<void()> next);
    void runAdminGroup(std::shared_ptr<RunState> run);
    // Registers the helper when it must; false, with each item failed, when it is not ready after that.
    // Registers the helper in the background when `admins` need it, then `next(ready)`; without the helper
    // each of them fails with the helper text.
    void whenHelperReady(std::shared_ptr<RunState> run, const QList<FootprintEntry>& admins,
                         std::function<void(bool ready)> next);
    void finishRun(std::shared_ptr<RunState> run);

    UninstallContext& context_;
    UninstallStateHolder& state_;
};

}  // namespace tarnwick
