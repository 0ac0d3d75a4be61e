#pragma once
#include "helper/HelperContext.h"
#include "ipc/IpcListener.h"

#include <functional>

namespace tarnwick::helper {

// The object served to one connection: the four requests, each answered once after its work is done.
class HelperService : public IpcExportedObject {
public:
    // Builds the context of a request from the connecting peer (the user to act for comes from it).
    using ContextFactory = std::function<HelperContext(const IpcPeer& peer)>;

    explicit HelperService(ContextFactory contextFactory) : contextFactory_(std::move(contextFactory)) {}
    void invoke(const IpcPeer& peer, const QString& selector, const QJsonArray& arguments, IpcReply reply) override;

private:
    ContextFactory contextFactory_;
};

QJsonValue batchReplyJson(const QStringList& deleted, const QMap<QString, QString>& failures);

}  // namespace tarnwick::helper
