/*
 * Sends requests through a real Unix socket to a listener and delegate in this same process, then
 * checks the reply, the log and the files. SetUp() gives the delegate a factory that builds each
 * context from HelperFixture, so paths, tools and the authority's answers belong to the test.
 * call() opens a connection of its own for each request and turns reply, error or time-out into
 * one string to compare. `peers_` grows with each context made, which shows whether a request got
 * as far as needing one.
 */
#include "HelperFixture.h"

#include "helper/ListenerDelegate.h"
#include "helper/allowlist/HelperProtocol.h"
#include "ipc/IpcConnection.h"
#include "ipc/IpcPeerCheck.h"
#include "platform/system/Workers.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <future>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::helper;
using namespace tarnwick::helper::test;
using namespace std::chrono_literals;

namespace {

void onWorker(std::function<void()> reader)
{
    // call() blocks the test's thread until the reply is there, so the reader has to run
    // elsewhere.
    Workers::runNow(std::move(reader));
}

// How the helper's log names this process, the client of every request here.
QString subjectText()
{
    // Has to match the log text letter for letter. The start time tells this process from a later
    // one with the same pid; 0 stands in when it cannot be read.
    return QStringLiteral("pid=%1 起始=%2 uid=%3")
        .arg(::getpid())
        .arg(processStartTime(::getpid()).value_or(0))
        .arg(::getuid());
}

// The four requests through the real transport, served by the daemon's own delegate and service.
class HelperOverSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        // After a skip TearDown() still runs and resets a listener that was never set, which does
        // nothing.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the in-process server must run as root for the client's server check";
        socket_ = QFileInfo(dir_.path()).canonicalFilePath() + "/helper.sock";
        auto listener = IpcListener::bindPath(socket_, 0666);
        ASSERT_TRUE(listener);
        listener_ = std::move(*listener);
        ListenerDelegate::Settings settings;
        // Client and server are one process, so the only executable let in is the test's own.
        settings.peerRequirement = IpcPeerRequirement{QFileInfo("/proc/self/exe").symLinkTarget(), true};
        settings.contextFactory = [this](const IpcPeer& peer) {
            // Runs on the server's side, before the reply is sent; the tests read the vector after
            // they have the reply.
            peers_.push_back(peer.uid);
            HelperContext context = fixture_.context();
            context.tmutilPath = fixture_.root() + "/usr/bin/tmutil";
            context.mounts = std::make_shared<FakeMountInfo>();
            return context;
        };
        // The idle exit would otherwise end the test program itself.
        settings.exitProcess = [] {};
        delegate_ = std::make_shared<ListenerDelegate>(std::move(settings));
        // The listener gets a bare pointer, so `delegate_` must outlive it.
        listener_->setDelegate(delegate_.get());
        listener_->resume();
    }

    // The listener calls the delegate from its own thread; stop it before the delegate goes.
    void TearDown() override { listener_.reset(); }

    // Returns compact JSON for an object, digits for a number such as the version, "error 4099"
    // for a failure with that code, or "timeout" after 20 seconds.
    QString call(const char* selector, const QJsonArray& arguments)
    {
        auto connection = IpcConnection::create({socket_, HelperProtocol::interface(), true, onWorker});
        connection->resume();
        std::promise<QString> outcome;
        auto future = outcome.get_future();
        // Both callbacks fill the same promise, which can be set only once: a request has to end
        // in a reply or an error, not both.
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

    // A bad payload fails alone, under its own text as the key; the request as a whole still
    // succeeds.
    EXPECT_EQ(call(HelperProtocol::kTrashItemsSelector, {QJsonValue(QJsonArray{"bad"}), fixture_.trashFiles()}),
              R"({"bad":"invalid payload"})");
    // QJsonValue around the inner array keeps it one argument. A braced list holding just a
    // QJsonArray could be taken as a copy of that array, and the request would lose its argument.
    EXPECT_EQ(call(HelperProtocol::kDeleteLocalSnapshotsSelector, {QJsonValue(QJsonArray{})}),
              R"({"deleted":[],"failures":{}})");
    // One name fails on its form, the other is well formed but not found. QJsonObject sorts its
    // keys, so "com..." comes before "x" in the reply although "x" was sent first.
    EXPECT_EQ(
        call(HelperProtocol::kDeleteLocalSnapshotsSelector,
             {QJsonValue(QJsonArray{"x", "com.apple.TimeMachine.2025-03-14-093000.local"})}),
        R"({"deleted":[],"failures":{"com.apple.TimeMachine.2025-03-14-093000.local":"snapshot not found","x":"invalid snapshot name"}})");
    EXPECT_EQ(call(HelperProtocol::kEmptyVolumeTrashSelector, {"/media/x/.Trash-65534/files"}),
              R"({"deleted":[],"failures":{"/media/x/.Trash-65534/files":"path not allowed"}})");
    // Without snapper the listing says why as a whole.
    EXPECT_EQ(call(HelperProtocol::kListLocalSnapshotsSelector, {}),
              R"({"configs":[],"descriptions":{},"failures":{"":"No such file or directory"},"snapshots":{}})");
    // The requests act for the connecting uid.
    EXPECT_EQ(peers_.size(), 5u);
    for (uid_t uid : peers_)
        EXPECT_EQ(uid, ::getuid());
}

TEST_F(HelperOverSocket, takesAHundredThousandPayloadsBesideTheTrashFolderAndNoMore)
{
    // Only payloads count towards the item cap; the Trash folder argument is no item.
    for (const qint64 count : {kIpcMaxItems, kIpcMaxItems + 1}) {
        // Each payload is a different number, since equal ones would fall together under one key
        // and spoil the count below.
        QJsonArray payloads;
        for (qint64 i = 0; i < count; ++i)
            payloads.append(QString::number(i));
        const QString reply = call(HelperProtocol::kTrashItemsSelector, {QJsonValue(payloads), fixture_.trashFiles()});
        // One item too many refuses the request as a whole, with no answer for single payloads.
        if (count > kIpcMaxItems) {
            EXPECT_EQ(reply, "error 4099");
            continue;
        }
        const QJsonObject failures = QJsonDocument::fromJson(reply.toUtf8()).object();
        EXPECT_EQ(failures.size(), count) << reply.left(40).toStdString();
        // Payloads count from 0, so "99999" is the last of a hundred thousand.
        EXPECT_EQ(failures.value("99999").toString(), QLatin1String(HelperProtocol::kInvalidPayload));
    }
}

TEST_F(HelperOverSocket, theLargestReplyOfAFullRequestArrives)
{
    // A full frame of long payloads, each refused and answered under its whole payload string with the
    // longest text the request gives every payload: the reply is larger than the request.
    const QString trashDir = fixture_.home() + "/elsewhere/.local/share/Trash/files";
    // In compact JSON a payload costs its length plus three bytes, two quotes and a comma. Taking
    // 8 off each share leaves five bytes an item, far more than the rest of the frame needs.
    const qsizetype length = kIpcMaxFrameBytes / kIpcMaxItems - 8;
    QJsonArray payloads;
    for (qint64 i = 0; i < kIpcMaxItems; ++i) {
        const QString number = QString::number(i);
        // Pads to equal length and keeps each payload distinct: 12345 becomes length - 5 times "p"
        // followed by "12345".
        payloads.append(QString(length - number.size(), u'p') + number);
    }
    // Rebuilds the frame with a short method name to show that the request fits; otherwise a
    // refusal for size could pass for a fault in the reply.
    const QJsonObject request{{"args", QJsonArray{payloads, trashDir}}, {"id", 1}, {"method", "x"}};
    ASSERT_LE(QJsonDocument(request).toJson(QJsonDocument::Compact).size(), kIpcMaxFrameBytes);

    const QString reply = call(HelperProtocol::kTrashItemsSelector, {QJsonValue(payloads), trashDir});

    // Replies need a higher limit than requests: each payload comes back as a key with a text
    // beside it.
    EXPECT_GT(reply.toUtf8().size(), kIpcMaxFrameBytes);
    const QJsonObject failures = QJsonDocument::fromJson(reply.toUtf8()).object();
    EXPECT_EQ(failures.size(), kIpcMaxItems) << reply.left(40).toStdString();
    EXPECT_EQ(failures.value(payloads.at(12345).toString()).toString(),
              QLatin1String(HelperProtocol::kInvalidTrashDir));
}

TEST_F(HelperOverSocket, aLongToolMessageIsCutToItsShareOfTheReply)
{
    const QString tool = fixture_.root() + "/usr/bin/tmutil";
    ASSERT_TRUE(writeFile(tool,
                          "#!/bin/sh\ncase \"$1\" in\n"
                          "listlocalsnapshots) echo com.apple.TimeMachine.2025-03-14-093000.local ;;\n"
                          "*) i=0; while [ $i -lt 3000 ]; do printf '\\303\\251\\001'; i=$((i+1)); done; exit 1 ;;\n"
                          "esac\n"));
    ::chmod(QFile::encodeName(tool).constData(), 0755);
    const QString name = "com.apple.TimeMachine.2025-03-14-093000.local";

    const QString reply = call(HelperProtocol::kDeleteLocalSnapshotsSelector, {QJsonValue(QJsonArray{name})});

    const QString text =
        QJsonDocument::fromJson(reply.toUtf8()).object().value("failures").toObject().value(name).toString();
    EXPECT_FALSE(text.isEmpty()) << reply.left(80).toStdString();
    EXPECT_LE(ipcJsonStringBytes(text), kIpcMaxReplyTextBytes);
    // The cut falls between characters, so it may waste less than one repeat of 8 bytes. A cut
    // that counted plain characters instead of their escaped size would miss this window.
    EXPECT_GT(ipcJsonStringBytes(text), kIpcMaxReplyTextBytes - 8);
    EXPECT_TRUE(text.startsWith(QString::fromUtf8("\xc3\xa9\x01\xc3\xa9\x01")));
}

TEST_F(HelperOverSocket, refusesArgumentsOfTheWrongShape)
{
    // Text where a list belongs, then a list where text belongs. Both are refused before a context
    // is made, as the empty `peers_` shows.
    EXPECT_EQ(call(HelperProtocol::kTrashItemsSelector, {"not an array", fixture_.trashFiles()}), "error 4099");
    EXPECT_EQ(call(HelperProtocol::kEmptyVolumeTrashSelector, {QJsonValue(QJsonArray{"a"})}), "error 4099");
    EXPECT_TRUE(peers_.empty());
}

TEST_F(HelperOverSocket, actsForNoPeerTheAuthorityRefuses)
{
    FakeAuthority& authority = *fixture_.authority();
    authority.allow = false;
    const QString item = fixture_.path("/var/log/kept.log");
    ASSERT_TRUE(writeFile(item));
    // Holds the device and inode of the file as it is now. The refused requests leave the file
    // alone, so the same payload is still good for the allowed one at the end.
    const QString payload = payloadFor(item);
    // A tool that leaves a mark if it is ever run.
    const QString mark = fixture_.root() + "/tool-ran";
    for (const char* tool : {"/usr/bin/tmutil", "/usr/bin/snapper"}) {
        ASSERT_TRUE(writeFile(fixture_.root() + tool, "#!/bin/sh\ntouch '" + mark.toUtf8() + "'\n"));
        ::chmod(QFile::encodeName(fixture_.root() + tool).constData(), 0755);
    }
    const QString volumeTrash = fixture_.root() + "/media/x/.Trash-65534/files";
    ASSERT_TRUE(writeFile(volumeTrash + "/entry"));

    // The trash request answers with a plain map from payload to reason; the others keep their
    // usual shape and put the reason under `failures`. The listing has no item to name and uses an
    // empty key.
    const struct {
        const char* selector;
        QJsonArray arguments;
        QString reply;
    } cases[] = {
        {HelperProtocol::kTrashItemsSelector,
         {QJsonValue(QJsonArray{payload, "bad"}), fixture_.trashFiles()},
         QString(R"({"%1":"not authorized","bad":"not authorized"})").arg(payload)},
        {HelperProtocol::kDeleteLocalSnapshotsSelector,
         {QJsonValue(QJsonArray{"com.apple.TimeMachine.2025-03-14-093000.local"})},
         R"({"deleted":[],"failures":{"com.apple.TimeMachine.2025-03-14-093000.local":"not authorized"}})"},
        {HelperProtocol::kEmptyVolumeTrashSelector,
         {volumeTrash},
         QString(R"({"deleted":[],"failures":{"%1":"not authorized"}})").arg(volumeTrash)},
        {HelperProtocol::kListLocalSnapshotsSelector,
         {},
         R"({"configs":[],"descriptions":{},"failures":{"":"not authorized"},"snapshots":{}})"},
    };
    for (const auto& c : cases) {
        // A refusal is an ordinary reply that names each item, not a transport error. Even "bad"
        // reads "not authorized", so the authority is asked before payloads are checked.
        EXPECT_EQ(call(c.selector, c.arguments), c.reply) << c.selector;
        // The log names the process asked about, for tracing a refusal afterwards.
        EXPECT_TRUE(fixture_.sink()->contains(
            LogLevel::Error, QString("拒绝未授权请求: %1（refused by the test；%2）").arg(c.selector, subjectText())))
            << c.selector;
    }
    // Nothing was looked at or made: the item stays, no Trash was created, the tool never ran.
    EXPECT_TRUE(lstatPath(item));
    // The fixture creates the home without a Trash, so one found here would come from a refused
    // request.
    EXPECT_FALSE(lstatPath(fixture_.home() + "/.local/share/Trash"));
    EXPECT_FALSE(lstatPath(mark));
    EXPECT_TRUE(lstatPath(volumeTrash + "/entry"));

    // polkit was asked about this very process, for the helper's action, once per request.
    const auto subjects = authority.subjects();
    // One for each row of the table, the listing included.
    ASSERT_EQ(subjects.size(), 4u);
    for (const AuthorizationSubject& subject : subjects) {
        EXPECT_EQ(subject.pid, ::getpid());
        EXPECT_EQ(subject.uid, ::getuid());
        EXPECT_EQ(subject.startTime, processStartTime(::getpid()).value_or(0));
    }
    EXPECT_EQ(authority.actions(), QStringList(4, "com.hollisk.quorvane.authhelper.manage"));

    // The version request needs no authorisation.
    EXPECT_EQ(call(HelperProtocol::kProtocolVersionSelector, {}), "2");
    EXPECT_EQ(authority.subjects().size(), 4u);

    // Allowed, the same item is moved.
    authority.allow = true;
    // The map holds failures only, so an empty one means that everything was moved.
    EXPECT_EQ(call(HelperProtocol::kTrashItemsSelector, {QJsonValue(QJsonArray{payload}), fixture_.trashFiles()}),
              "{}");
    EXPECT_FALSE(lstatPath(item));
    // The place before the semicolon holds the authority's message, which is empty for a grant.
    EXPECT_TRUE(fixture_.sink()->contains(
        LogLevel::Info, QString("已授权: %1（；%2）").arg(HelperProtocol::kTrashItemsSelector, subjectText())));
}

TEST_F(HelperOverSocket, neverActsForAClientThatGaveUpWhileAsked)
{
    // The user answers the prompt only after the client has stopped waiting: the grant comes too late.
    FakeAuthority& authority = *fixture_.authority();
    std::promise<void> asking;
    // Runs on the server's side, inside the authority check. The promise can be set only once, so
    // just one request of this test may ask for authorisation; the version request below does not.
    authority.whileAsking = [&](const std::function<bool()>& stillWanted) {
        asking.set_value();
        // The limit only keeps a failing test from hanging; normally `stillWanted` turns false
        // when the client goes.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (stillWanted() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
    };
    const QString item = fixture_.path("/var/log/late.log");
    ASSERT_TRUE(writeFile(item));

    auto connection = IpcConnection::create({socket_, HelperProtocol::interface(), true, onWorker});
    connection->resume();
    std::promise<QString> outcome;
    connection->call(
        HelperProtocol::kTrashItemsSelector, {QJsonValue(QJsonArray{payloadFor(item)}), fixture_.trashFiles()},
        [&](const QJsonValue&) { outcome.set_value("reply"); },
        [&](const IpcError& e) { outcome.set_value("error " + QString::number(e.code)); });
    // Without this wait the client could give up before the authority is asked, and the late grant
    // would go untested.
    ASSERT_EQ(asking.get_future().wait_for(10s), std::future_status::ready);

    // While that request waits for its answer, another connection is served.
    EXPECT_EQ(call(HelperProtocol::kProtocolVersionSelector, {}), "2");

    connection->invalidate();  // the client's time-out
    // Giving up ends the call with an error on the client's side, so the callback has run before
    // `outcome` goes out of scope.
    EXPECT_EQ(outcome.get_future().get(), "error 4099");
    // Allows the server about 2 seconds to drop the connection. Only then does an untouched file
    // prove something: checked earlier, the request might still be on its way to move it.
    for (int i = 0; i < 200 && delegate_->activeConnections() > 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(delegate_->activeConnections(), 0);
    EXPECT_TRUE(lstatPath(item));
    EXPECT_FALSE(lstatPath(fixture_.home() + "/.local/share/Trash"));
    // The authority did grant the request, as `allow` is still true; the refusal comes from the
    // check that the client is still there.
    EXPECT_TRUE(fixture_.sink()->contains(
        LogLevel::Error,
        QString("拒绝未授权请求: %1（client gone；%2）").arg(HelperProtocol::kTrashItemsSelector, subjectText())));
}

}  // namespace
