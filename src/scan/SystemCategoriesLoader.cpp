#include "scan/SystemCategoriesLoader.h"

#include "platform/AppPaths.h"
#include "scan/SizeAccountant.h"

#include <QDir>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace tarnwick {

namespace {

qint64 allocated(const QString& path)
{
    return SizeAccountant::measure(path).allocatedBytes;
}

qint64 atLeastZero(qint64 bytes)
{
    return bytes < 1 ? 0 : bytes;
}

// Never deleted: a measurement still running at exit must not hold the process.
QThreadPool* utilityPool()
{
    static QThreadPool* pool = [] {
        auto* created = new QThreadPool;
        created->setMaxThreadCount(1);
        created->setThreadPriority(QThread::LowPriority);
        return created;
    }();
    return pool;
}

}  // namespace

SystemCategories measureSystemCategories(const SystemCategoryRoots& roots)
{
    SystemCategories result;
    result.applicationsBytes = allocated(roots.applications) + allocated(roots.home + QStringLiteral("/Applications"));
    result.developerBytes = allocated(roots.home + QStringLiteral("/Library/Developer"));
    // The root file system holds the users' files too, so the operating system's share is what
    // its own folders take.
    qint64 system = 0;
    for (const QString& folder : roots.system)
        system += allocated(folder);
    result.macOSBytes = system;
    result.applicationsBytes = atLeastZero(result.applicationsBytes);
    result.developerBytes = atLeastZero(result.developerBytes);
    result.macOSBytes = atLeastZero(result.macOSBytes);
    return result;
}

SystemCategoriesLoader::SystemCategoriesLoader(Compute compute)
    : m_compute(std::move(compute)), m_state(std::make_shared<State>())
{
}

SystemCategoriesLoader& SystemCategoriesLoader::shared()
{
    static SystemCategoriesLoader* instance = new SystemCategoriesLoader([] {
        SystemCategoryRoots roots;
        roots.home = AppPaths::homeFolder();
        return measureSystemCategories(roots);
    });
    return *instance;
}

QFuture<SystemCategories> SystemCategoriesLoader::load()
{
    QMutexLocker locker(&m_state->mutex);
    if (m_state->cached)
        return QtFuture::makeReadyFuture(*m_state->cached);
    if (m_state->inFlight)
        return *m_state->inFlight;
    // The task stores its own result, so callers arriving later get the cached value.
    std::shared_ptr<State> state = m_state;
    QFuture<SystemCategories> future = QtConcurrent::run(utilityPool(), [state, compute = m_compute] {
        const SystemCategories result = compute();
        QMutexLocker lock(&state->mutex);
        state->cached = result;
        state->inFlight.reset();
        return result;
    });
    m_state->inFlight = future;
    return future;
}

}  // namespace tarnwick
