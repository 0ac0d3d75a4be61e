#pragma once
#include "cleanup/executor/HelperClient.h"
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcListener.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace tarnwick {
inline bool operator==(const IpcError& a, const IpcError& b)
{
    return a.code == b.code && a.description == b.description && a.untrustedServer == b.untrustedServer;
}
}  // namespace tarnwick

namespace tarnwick::test {

// The client's log lines, from whichever thread wrote them. A line the client hands to the GUI thread may
// arrive after the test that made the recorder ended: it then goes to lines nobody reads any more, which
// live as long as the last copy of the function.
class LogRecorder {
public:
    HelperClient::Log function()
    {
        return [state = state_](const QString& category, const QString& message) {
            std::lock_guard lock(state->mutex);
            state->lines << category + u' ' + message;
        };
    }
    QStringList lines() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->lines;
    }
    QStringList startingWith(const QString& prefix) const
    {
        return lines().filter(QRegularExpression(u'^' + QRegularExpression::escape(prefix)));
    }

private:
    struct State {
        std::mutex mutex;
        QStringList lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A helper of our own on a socket in a temporary folder, serving the helper's interface. Each request goes
// to `answer`, which replies, stays silent, or drops the connection.
class FakeHelperServer : public IpcListener::Delegate {
public:
    struct Request {
        QString selector;
        QJsonArray arguments;
        IpcReply reply;
        std::function<void()> drop;  // ends the connection without a reply
    };
    std::function<void(const Request&)> answer = [](const Request& r) {
        if (r.selector == QLatin1String(HelperProtocol::kProtocolVersionSelector))
            r.reply(HelperProtocol::kProtocolVersion);
    };

    FakeHelperServer()
    {
        path_ = dir_.filePath(QStringLiteral("helper.sock"));
        auto listener = IpcListener::bindPath(path_, 0600);
        EXPECT_TRUE(listener);
        if (listener) {
            listener_ = std::move(*listener);
            listener_->setDelegate(this);
            listener_->resume();
        }
    }
    ~FakeHelperServer() override { listener_.reset(); }

    QString socketPath() const { return path_; }
    int connections() const { return connections_.load(); }

    bool shouldAcceptNewConnection(const std::shared_ptr<IpcServerConnection>& connection) override
    {
        ++connections_;
        connection->setExportedInterface(HelperProtocol::interface());
        connection->setExportedObject(std::make_shared<Object>(this, connection));
        connection->resume();
        return true;
    }

private:
    class Object : public IpcExportedObject {
    public:
        Object(FakeHelperServer* server, std::weak_ptr<IpcServerConnection> connection)
            : server_(server), connection_(std::move(connection))
        {
        }
        void invoke(const IpcPeer&, const QString& selector, const QJsonArray& arguments, IpcReply reply) override
        {
            std::weak_ptr<IpcServerConnection> connection = connection_;
            server_->answer(Request{selector, arguments, std::move(reply), [connection] {
                                        if (auto c = connection.lock())
                                            c->invalidate();
                                    }});
        }

    private:
        FakeHelperServer* server_;
        std::weak_ptr<IpcServerConnection> connection_;
    };

    QTemporaryDir dir_;
    QString path_;
    std::atomic<int> connections_{0};
    std::unique_ptr<IpcListener> listener_;
};

}  // namespace tarnwick::test
