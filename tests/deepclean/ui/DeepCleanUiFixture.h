#pragma once
#include "core/LanguageStore.h"
#include "deepclean/ui/DeepCleanView.h"
#include "platform/home/Defaults.h"
#include "platform/gui/Launcher.h"
#include "platform/fs/Recycler.h"
#include "support/ScriptedFolderChooser.h"
#include "support/TempHome.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tarnwick::test {

// Waits on the event loop and the thread pool until `done` holds or a minute has passed.
inline bool settle(const std::function<bool()>& done, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThreadPool::globalInstance()->waitForDone(5);
    }
    QApplication::processEvents();
    return done();
}

// A gate a background step waits at until the test opens it.
class Gate {
public:
    void wait()
    {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void open()
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool reached()
    {
        std::lock_guard lock(mutex_);
        return reached_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// A deep-clean window over a temporary home: the real scanners, the real Trash of that home, a folder
// chooser and launcher that record, and a snapshot tool script.
struct DeepCleanUiFixture {
    DeepCleanUiFixture() { LanguageStore::shared().setSelectedLanguage(QStringLiteral("en")); }

    // A file of `bytes` length (sparse, so large ones cost nothing) below the home.
    QString sparseFile(const QString& relative, qint64 bytes, char first = 0)
    {
        const QString path = home.writeFile(relative, QByteArray(1, first));
        QFile file(path);
        if (file.open(QIODevice::ReadWrite))
            file.resize(bytes);
        return path;
    }

    // A listing tool that prints `names` and counts its runs in a file beside it.
    QString snapshotTool(const QStringList& names)
    {
        const QString script = home.root() + QStringLiteral("/tmutil");
        QString body = QStringLiteral("#!/bin/sh\necho run >> '%1.runs'\necho 'Snapshots for disk /:'\n").arg(script);
        for (const QString& n : names)
            body += QStringLiteral("echo '%1'\n").arg(n);
        QFile file(script);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(body.toUtf8());
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return script;
    }
    int snapshotToolRuns() const
    {
        QFile runs(home.root() + QStringLiteral("/tmutil.runs"));
        return runs.open(QIODevice::ReadOnly) ? int(runs.readAll().count('\n')) : 0;
    }

    DeepCleanView::Dependencies dependencies()
    {
        DeepCleanView::Dependencies deps;
        deps.store.home = home.home();
        deps.store.defaults = &defaults;
        deps.store.recycler = &recycler;
        deps.folderChooser = &chooser;
        deps.store.snapshotBackend.list = [this] {
            return SnapshotScanner::listLocalSnapshots(std::chrono::seconds(10), tool);
        };
        deps.store.snapshotBackend.helperEnabled = [] { return true; };
        deps.store.snapshotBackend.helperVersion = [] { return std::optional<qint64>(2); };
        deps.store.snapshotBackend.volumeAvailableBytes = [](const QStringList&) { return std::optional<qint64>(0); };
        deps.store.snapshotBackend.deleteSnapshots =
            [this](const QStringList& names) -> std::expected<DeepCleanStore::SnapshotBackend::Deletion, QString> {
            if (deletionGate)
                deletionGate->wait();
            return DeepCleanStore::SnapshotBackend::Deletion{names, {}};
        };
        deps.relocation.defaults = &defaults;
        deps.relocation.ledgerPath = home.root() + QStringLiteral("/data/relocation-ledger.json");
        deps.relocation.home = home.home();
        deps.relocationChooser = relocationChooser;
        deps.launcher = &launcher;
        return deps;
    }

    TempHome home;
    MemoryDefaults defaults;
    TrashRecycler recycler{home.home()};
    ScriptedFolderChooser chooser;
    std::shared_ptr<ScriptedFolderChooser> relocationChooser = std::make_shared<ScriptedFolderChooser>();
    FakeLauncher launcher;
    QString tool = home.root() + QStringLiteral("/no-such-tmutil");
    std::shared_ptr<Gate> deletionGate;
};

}  // namespace tarnwick::test
