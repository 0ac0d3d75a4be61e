#pragma once

#include <QFuture>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

class MountInfo;

// Space taken by applications, developer data and the operating system.
struct SystemCategories {
    qint64 applicationsBytes = 0;
    qint64 developerBytes = 0;
    qint64 macOSBytes = 0;
    // The operating system lives on the home folder's volume; when it does not, macOSBytes is 0 and the home
    // screen leaves the category out.
    bool systemOnHomeVolume = true;

    bool operator==(const SystemCategories&) const = default;
};

// The developer tools' own folders in the home, relative to it: Xcode's folder, and the toolchains and package
// caches of the baseline rule set's developer items (CocoaPods, pip, npm, Yarn, Go). None lies inside another.
const QStringList& developerFolders();

// Where the categories are measured; the defaults are the real locations.
struct SystemCategoryRoots {
    QString applications = QStringLiteral("/Applications");
    // The apps' bytes measured otherwise (every kind of app the system has); none: the bundles in
    // `applications` and in the home's Applications.
    std::function<qint64()> applicationsBytes;
    QString home;  // the user's home folder
    // The operating system's own folders; Linux has no sealed system volume to ask. Only what lies on the
    // volume of `rootFileSystem` counts.
    QStringList system = {QStringLiteral("/usr"), QStringLiteral("/boot")};
    QString rootFileSystem = QStringLiteral("/");
    std::shared_ptr<const MountInfo> mounts;  // none: the system's mount table
};

// Allocated bytes of the trees, every non-folder entry once per inode across all of them (as du counts its
// arguments); nothing is followed through a link. With `device`, entries on other devices are left out and not
// entered. A path that does not exist adds 0.
qint64 allocatedBytesOf(const QStringList& paths, std::optional<std::int64_t> device = std::nullopt);

// Whether two paths lie on one volume: the same mounted device, or one device node mounted twice (a btrfs
// subvolume, a bind mount).
bool onSameVolume(const QString& a, const QString& b, const MountInfo& mounts);

// Walks the category folders (slow: whole trees). A folder that does not
// exist measures 0.
SystemCategories measureSystemCategories(const SystemCategoryRoots& roots);

// Measures the categories off the GUI thread at low priority and keeps the figures until what they measure
// changes (a scan, a clean, an uninstall say so with `invalidate`); callers arriving while it runs share the
// one computation.
class SystemCategoriesLoader : public QObject {
    Q_OBJECT
public:
    using Compute = std::function<SystemCategories()>;

    explicit SystemCategoriesLoader(Compute compute, QObject* parent = nullptr);
    // The loader of the user's home, for the whole process.
    static SystemCategoriesLoader& shared();

    // The kept figures, the measurement under way, or a new one.
    QFuture<SystemCategories> load();
    // Forgets the figures: the next load measures again. A measurement under way is not kept.
    void invalidate();

signals:
    // After `invalidate`: whoever shows the figures loads them again.
    void invalidated();

private:
    struct State {
        QMutex mutex;
        std::optional<SystemCategories> cached;
        std::optional<QFuture<SystemCategories>> inFlight;
        quint64 generation = 0;
    };
    Compute compute_;
    std::shared_ptr<State> state_;  // the running task holds it too
};

}  // namespace tarnwick
