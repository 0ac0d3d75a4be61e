#pragma once
#include "platform/fs/FileIdentity.h"
#include "platform/fs/Recycler.h"

#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <future>

namespace tarnwick::test {

// An item as a listing records it now.
inline TrashRecycler::Item listed(const QString& path)
{
    const auto identity = fileIdentityOfPath(path);
    EXPECT_TRUE(identity.has_value()) << path.toStdString();
    return {path, identity.value_or(FileIdentity{})};
}

// One batch on the recycler's worker, waited for.
inline QList<TrashRecycler::Outcome> recycleAll(TrashRecycler& recycler, QList<TrashRecycler::Item> items)
{
    std::promise<QList<TrashRecycler::Outcome>> done;
    recycler.recycleBatch(std::move(items),
                          [&](QList<TrashRecycler::Outcome> outcomes) { done.set_value(std::move(outcomes)); });
    return done.get_future().get();
}

}  // namespace tarnwick::test
