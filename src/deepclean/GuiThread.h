#pragma once
#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace tarnwick {

// Runs `work` on the GUI thread later; the application object outlives every store.
template <typename Work>
void onGuiThread(Work work)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

}  // namespace tarnwick
