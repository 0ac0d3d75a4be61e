#pragma once

#include <QFuture>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

// Space taken by applications, developer data and the operating system.
struct SystemCategories {
    qint64 applicationsBytes = 0;
    qint64 developerBytes = 0;
    qint64 macOSBytes = 0;

    bool operator==(const SystemCategories&) const = default;
};

// Where the categories are measured; the defaults are the real locations.
struct SystemCategoryRoots {
    QString applications = QStringLiteral("/Applications");
    QString home;  // the user's home folder
    // The operating system's own folders; Linux has no sealed system volume to ask.
    QStringList system = {QStringLiteral("/usr"), QStringLiteral("/boot")};
};

// Walks the category folders (slow: whole trees). A folder that does not
// exist measures 0.
SystemCategories measureSystemCategories(const SystemCategoryRoots& roots);

// Measures the categories once per process, off the GUI thread at low
// priority; callers arriving while it runs share the one computation.
class SystemCategoriesLoader {
public:
    using Compute = std::function<SystemCategories()>;

    explicit SystemCategoriesLoader(Compute compute);
    static SystemCategoriesLoader& shared();

    QFuture<SystemCategories> load();

private:
    struct State {
        QMutex mutex;
        std::optional<SystemCategories> cached;
        std::optional<QFuture<SystemCategories>> inFlight;
    };
    Compute m_compute;
    std::shared_ptr<State> m_state;  // the running task holds it too
};

}  // namespace tarnwick
