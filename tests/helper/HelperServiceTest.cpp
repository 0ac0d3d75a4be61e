#include "HelperFixture.h"

#include "helper/ListenerDelegate.h"
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcConnection.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <future>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

// The four requests through the real transport, served by the daemon's own delegate and service.
class HelperOverSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the in-process server must run as root for the client's server check";
        socket_ = QFileInfo(dir_.path()).canonicalFilePath() + "/helper.sock";
        auto listener = IpcListener::bindPath(socket_, 0666);
        ASSERT_TRUE(listener);
        listener_ = std::move(*listener);
        ListenerDelegate::Settings settings;
        settings.peerRequirement = IpcPeerRequirement{QFileInfo("/proc/self/exe").symLinkTarget(), true};
        settings.contextFactory = [this](const IpcPeer& peer) {
            peers_.push_back(peer.uid);
            HelperContext context = fixture_.context();
            context.tmutilPath = fixture_.root() + "/usr/bin/tmutil";
            context.mounts = std::make_shared<FakeMountInfo>();
            return context;
        };
        settings.exitProcess = [] {};
        delegate_ = std::make_shared<ListenerDelegate>(std::move(settings));
        listener_->setDelegate(delegate_.get());
        listener_->resume();
    }

    // The listener calls the delegate from its own thread; stop it before the delegate goes.
    void TearDown() override { listener_.reset(); }

    QString call(const char* selector, const QJsonArray& arguments)
    {
        auto connection = IpcConnection::create({socket_, HelperProtocol::interface(), true});
        connection->resume();
        std::promise<QString> outcome;
        auto future = outcome.get_future();
        connection->call(
            selector, arguments,
            [&](const QJsonValue& v) {
                outcome.set_value(v.isObject() ? QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact)
                                               : QString::number(v.toInteger()));
            },
            [&](const IpcError& e) { outcome.set_value("error " + QString::number(e.code)); });
        const QString result = future.wait_for(20s) == std::future_status::ready ? future.get() : "timeout";
        connection->invalidate();
        return result;
    }

    QTemporaryDir dir_;
    QString socket_;
    HelperFixture fixture_;
    std::unique_ptr<IpcListener> listener_;
    std::shared_ptr<ListenerDelegate> delegate_;
    std::vector<uid_t> peers_;
};

TEST_F(HelperOverSocket, answersEveryRequestWithItsReplyShape)
{
    EXPECT_EQ(call(HelperProtocol::kProtocolVersionSelector, {}), "2");
    EXPECT_TRUE(peers_.empty()) << "the version request does no other work";

    EXPECT_EQ(call(HelperProtocol::kTrashItemsSelector, {QJsonValue(QJsonArray{"bad"}), fixture_.trashFiles()}),
              R"({"bad":"invalid payload"})");
    EXPECT_EQ(call(HelperProtocol::kDeleteLocalSnapshotsSelector, {QJsonValue(QJsonArray{})}),
              R"({"deleted":[],"failures":{}})");
    EXPECT_EQ(call(HelperProtocol::kDeleteLocalSnapshotsSelector,
                   {QJsonValue(QJsonArray{"x", "com.apple.TimeMachine.2025-03-14-093000.local"})}),
              R"({"deleted":[],"failures":{"com.apple.TimeMachine.2025-03-14-093000.local":"snapshot not found","x":"invalid snapshot name"}})");
    EXPECT_EQ(call(HelperProtocol::kEmptyVolumeTrashSelector, {"/media/x/.Trash-65534/files"}),
              R"({"deleted":[],"failures":{"/media/x/.Trash-65534/files":"path not allowed"}})");
    // The requests act for the connecting uid.
    EXPECT_EQ(peers_.size(), 4u);
    for (uid_t uid : peers_)
        EXPECT_EQ(uid, ::getuid());
}

TEST_F(HelperOverSocket, answersEveryItemOfALargeRequest)
{
    // Each refused payload comes back as one entry, so the reply is as large as the request allows.
    QJsonArray payloads;
    for (int i = 0; i < kIpcMaxItems - 1; ++i)
        payloads.append(QString::number(i));
    const QString reply = call(HelperProtocol::kTrashItemsSelector, {QJsonValue(payloads), fixture_.trashFiles()});
    const QJsonObject failures = QJsonDocument::fromJson(reply.toUtf8()).object();
    EXPECT_EQ(failures.size(), kIpcMaxItems - 1) << reply.left(40).toStdString();
    EXPECT_EQ(failures.value("99998").toString(), QLatin1String(HelperProtocol::kInvalidPayload));
}

TEST_F(HelperOverSocket, refusesArgumentsOfTheWrongShape)
{
    EXPECT_EQ(call(HelperProtocol::kTrashItemsSelector, {"not an array", fixture_.trashFiles()}), "error 4099");
    EXPECT_EQ(call(HelperProtocol::kEmptyVolumeTrashSelector, {QJsonValue(QJsonArray{"a"})}), "error 4099");
    EXPECT_TRUE(peers_.empty());
}

}  // namespace
