#pragma once
#include "relocation/RelocationEngineFixtures.h"

#include "apps/AppBundles.h"
#include "platform/home/Defaults.h"
#include "platform/system/FolderUsers.h"
#include "relocation/RelocationStore.h"

namespace tarnwick::test {

// The engine's scene with a relocation store over a case: QQ installed, its ledger beside its home unless
// another is named; the case's destination is the folder the user chooses.
class StoreScene : public EngineScene {
protected:
    QString ledgerOf(const Case& c) const
    {
        return QFileInfo(c.home).path() + QStringLiteral("/data/relocation-ledger.json");
    }

    RelocationStore::Dependencies contextFor(const Case& c, std::optional<QString> ledger = std::nullopt)
    {
        RelocationStore::Dependencies context;
        context.defaults = &defaults_;
        context.ledgerPath = ledger.value_or(ledgerOf(c));
        context.home = c.home;
        auto apps = std::make_shared<FakeInstalledApps>();
        for (const QString& id : catalogueRule("qq").appIdentifiers())
            apps->pathsByIdentifier[id] = {QStringLiteral("/usr/share/applications/qq.desktop")};
        context.installedApps = apps;
        context.environment = env_;
        context.environment.folderUsers = std::make_shared<FakeFolderUsers>();
        return context;
    }

    MemoryDefaults defaults_;
};

}  // namespace tarnwick::test
