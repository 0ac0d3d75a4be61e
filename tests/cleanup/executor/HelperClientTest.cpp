/*
 * Exercises HelperClient from registration through request, retry and repair, largely as tables
 * whose rows compare the result, the calls made on the fake service manager and the exact log
 * lines. A test makes a ClientSetup, adjusts the Configuration it hands out and builds the client
 * from it, so the setup has to be declared first and outlive the client. Trash requests run
 * against a scripted or inline transport or a real socket path, while version and batch requests
 * go over a socket. Replies arrive from other threads, which is why counters shared with them are
 * atomic and some logs need posted events delivered before they are read.
 */
#include "HelperClientFixture.h"

#include "cleanup/executor/HelperClient.h"
#include "helper/allowlist/TrashPayload.h"
#include "ipc/IpcFraming.h"
#include "ipc/IpcSocketAddress.h"
#include "platform/home/Defaults.h"
#include "platform/system/HelperServiceManager.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace tarnwick;
using namespace tarnwick::test;
using namespace std::chrono_literals;
using Status = HelperServiceStatus;
using HelperError = HelperClient::HelperError;

namespace {

// Keeps alive what the client borrows and what the test inspects afterwards. Each table row makes
// a new one, so that stored values, recorded calls and log lines of one row cannot leak into the
// next.
struct ClientSetup {
    // Shared with the client through the configuration: the test keeps its own handle to set the
    // status and errors beforehand and to read the calls afterwards.
    std::shared_ptr<FakeHelperServiceManager> services = std::make_shared<FakeHelperServiceManager>();
    MemoryDefaults defaults;
    LogRecorder log;
    TempHome home;

    // The default build "7" is the one the registration tables compare their stored values with.
    // Passing QString() gives a build that is present but empty, which is not the same as passing
    // std::nullopt.
    HelperClient::Configuration configuration(std::optional<QString> build = QStringLiteral("7"))
    {
        HelperClient::Configuration c;
        c.services = services;
        // A raw pointer into this setup, so a client must not be used after the setup is gone.
        c.defaults = &defaults;
        c.build = build;
        c.log = log.function();
        c.home = home.home();
        // Kept short because each retried request waits this long; the timeouts below are long by
        // comparison, so tests about a silent helper lower the one they need.
        c.retryPause = 10ms;
        c.timeout = 2s;
        c.versionTimeout = 2s;
        c.snapshotTimeout = 2s;
        // FakeHelperServer runs in the test process, under whatever user started it, so demanding
        // root would refuse it. The test with the planted listener turns the check on again.
        c.requirePrivilegedServer = false;
        return c;
    }
};

// The code is repeated in the text so that a log line shows which error it came from: 4099 gives
// "error 4099".
IpcError ipcError(int code)
{
    return IpcError{code, QStringLiteral("error %1").arg(code)};
}

// A transport that answers each attempt with the next outcome of its script: a reply or an error, delivered
// from another thread after the transport returned.
struct ScriptedTransport {
    using Outcome = std::variant<QJsonObject, HelperClient::Error>;
    // One entry per attempt, in order. An attempt beyond the end makes at() throw, so a client
    // that tries more often than planned cannot go unnoticed. Fill it before the first request,
    // since it is read without the mutex.
    std::vector<Outcome> script;
    std::atomic<int> attempts{0};
    // Counts calls of the function each attempt gets back, which is how the client ends that
    // attempt's connection.
    std::atomic<int> invalidations{0};
    // Guards the two lists below, which attempts of concurrent requests append to. Tests read them
    // without it once their requests have returned.
    std::mutex mutex;
    std::vector<QStringList> itemsSent;
    QStringList trashDirs;

    // The returned function holds a pointer to this object, so the transport must outlive the
    // client using it. The delivering thread captures only copies, so it may still be finishing
    // when this object is destroyed.
    HelperClient::Transport function()
    {
        return [this](const QString& trashDir, const QStringList& items, HelperClient::ReplyHandler reply,
                      HelperClient::ErrorHandler error) {
            // Taking the number and raising the counter is one atomic step, so two requests at the
            // same time get different script entries: the first sees 0 and leaves 1 for the other.
            const int n = attempts++;
            {
                std::lock_guard lock(mutex);
                itemsSent.push_back(items);
                trashDirs << trashDir;
            }
            const Outcome outcome = script.at(size_t(n));
            // The short sleep lets this function return first, so the usual order is exercised:
            // the client already has its invalidation function when the outcome arrives. The
            // opposite order has a test of its own.
            std::thread([outcome, reply, error] {
                std::this_thread::sleep_for(5ms);
                if (const auto* r = std::get_if<QJsonObject>(&outcome))
                    reply(*r);
                else
                    error(std::get<HelperClient::Error>(outcome));
            }).detach();
            return [this] { ++invalidations; };
        };
    }
};

// Gives -1 for the client's own errors, which carry no code. Comparing the result with 4097
// therefore also checks that the error came from the transport.
int ipcCode(const HelperClient::Error& error)
{
    const auto* ipc = std::get_if<IpcError>(&error);
    return ipc ? ipc->code : -1;
}

// The fake service manager's answer for a table's text: a refusal with those words, or success.
std::optional<HelperServiceError> refusal(const std::optional<QString>& text)
{
    return text ? std::optional(HelperServiceError::refused(*text)) : std::nullopt;
}

}  // namespace

// The status is looked at first and the stored build second; force overrides only the stored
// build. The call succeeds in every row, also where nothing had to be done.
TEST(HelperClientRegistration, registerIfNeededFollowsStatusAndStoredBuild)
{
    const QString key = QLatin1String(HelperClient::defaultsKeyRequestedVersion);
    struct Case {
        const char* name;
        Status status;
        std::optional<QString> stored;
        bool force;
        QStringList calls;
        std::optional<QString> storedAfter;
        QStringList log;
    };
    // The client's build is "7", so a stored "7" means this build has already asked. Not found
    // with nothing stored runs unregister, then register, and stores "7"; not found with "7" stops
    // after the unregister. Enabled and waiting for approval leave the stored value untouched even
    // when forced, so "6" stays "6".
    const Case cases[] = {
        {"not registered, build already asked for", Status::notRegistered, "7", false, {}, "7", {}},
        {"not registered, another build asked for",
         Status::notRegistered,
         "6",
         false,
         {"register"},
         "7",
         {"system helper.registered build=7"}},
        {"not registered, forced",
         Status::notRegistered,
         "7",
         true,
         {"register"},
         "7",
         {"system helper.registered build=7"}},
        {"not found, build already asked for: only the unregister",
         Status::notFound,
         "7",
         false,
         {"unregister"},
         "7",
         {}},
        {"not found, never asked",
         Status::notFound,
         std::nullopt,
         false,
         {"unregister", "register"},
         "7",
         {"system helper.registered build=7"}},
        {"enabled, forced", Status::enabled, std::nullopt, true, {}, std::nullopt, {}},
        {"requires approval, forced", Status::requiresApproval, "6", true, {}, "6", {}},
    };
    for (const Case& c : cases) {
        ClientSetup s;
        s.services->current = c.status;
        if (c.stored)
            s.defaults.set(key, *c.stored);
        HelperClient client(s.configuration());
        EXPECT_TRUE(client.registerIfNeeded(c.force)) << c.name;
        EXPECT_EQ(s.services->calls, c.calls) << c.name;
        EXPECT_EQ(s.defaults.string(key), c.storedAfter) << c.name;
        EXPECT_EQ(s.log.lines(), c.log) << c.name;
    }
}

// The build is stored even when the registration fails. Otherwise each unforced call would ask the
// system again for a request that was already refused.
TEST(HelperClientRegistration, aFailedRegistrationIsNotRequestedAgainForTheSameBuild)
{
    ClientSetup s;
    // Stays set for the whole test, so the forced call at the end fails as well.
    s.services->registerError = HelperServiceError::refused(QStringLiteral("Operation not permitted"));
    HelperClient client(s.configuration());
    const auto first = client.registerIfNeeded(false);
    ASSERT_FALSE(first);
    EXPECT_EQ(std::get<HelperError>(first.error()), HelperError::registrationFailed("Operation not permitted"));
    EXPECT_EQ(HelperClient::description(first.error()), QStringLiteral("特权助手注册失败：Operation not permitted"));
    EXPECT_EQ(s.defaults.string(QLatin1String(HelperClient::defaultsKeyRequestedVersion)), QStringLiteral("7"));
    EXPECT_EQ(s.log.lines(), QStringList{"system helper.register.failed Operation not permitted"});

    // True here means there was nothing to do, not that the helper is registered: the stored "7"
    // equals the build, so the call ends before reaching the service manager.
    EXPECT_TRUE(client.registerIfNeeded(false));
    EXPECT_EQ(s.services->calls, QStringList{"register"});
    // Forced, it asks again.
    EXPECT_FALSE(client.registerIfNeeded(true));
    EXPECT_EQ(s.services->calls, (QStringList{"register", "register"}));
}

TEST(HelperClientRegistration, anEmptyBuildNumberCountsAsZero)
{
    ClientSetup s;
    // An empty text rather than no build at all. It is stored and logged as "0", so the comparison
    // with the stored build still has a definite value to work with.
    HelperClient client(s.configuration(QString()));
    ASSERT_TRUE(client.registerIfNeeded(false));
    EXPECT_EQ(s.defaults.string(QLatin1String(HelperClient::defaultsKeyRequestedVersion)), QStringLiteral("0"));
    EXPECT_EQ(s.log.lines(), QStringList{"system helper.registered build=0"});
    EXPECT_EQ(HelperClient::buildNumber(QStringLiteral("12")), QStringLiteral("12"));
}

// Where a registration may be left over, it is removed before the new one is made; a status of not
// registered goes straight to register. A failed unregister ends the request, so register is not
// called on top of it.
TEST(HelperClientRegistration, requestApprovalRegistersAnewSoTheUserIsAskedAgain)
{
    struct Case {
        const char* name;
        Status status;
        std::optional<QString> unregisterError, registerError;
        bool result;
        QStringList calls;
        QStringList log;
    };
    // The number in the log is the row's starting status: 0 not registered, 2 requires approval, 3
    // not found. Enabled succeeds without a call or a log line, and a status outside the
    // enumeration fails just as quietly.
    const Case cases[] = {
        {"requires approval",
         Status::requiresApproval,
         {},
         {},
         true,
         {"unregisterSync", "register"},
         {"system helper.approvalDialog.requested status=2"}},
        {"not found",
         Status::notFound,
         {},
         {},
         true,
         {"unregisterSync", "register"},
         {"system helper.approvalDialog.requested status=3"}},
        {"not registered",
         Status::notRegistered,
         {},
         {},
         true,
         {"register"},
         {"system helper.approvalDialog.requested status=0"}},
        {"enabled", Status::enabled, {}, {}, true, {}, {}},
        {"unregister fails",
         Status::requiresApproval,
         "busy",
         {},
         false,
         {"unregisterSync"},
         {"system helper.approvalDialog.failed busy"}},
        {"register fails",
         Status::notRegistered,
         {},
         "refused",
         false,
         {"register"},
         {"system helper.approvalDialog.failed refused"}},
        {"a status outside the four", Status(9), {}, {}, false, {}, {}},
    };
    for (const Case& c : cases) {
        ClientSetup s;
        s.services->current = c.status;
        s.services->unregisterError = refusal(c.unregisterError);
        s.services->registerError = refusal(c.registerError);
        HelperClient client(s.configuration());
        EXPECT_EQ(client.requestApproval(), c.result) << c.name;
        EXPECT_EQ(s.services->calls, c.calls) << c.name;
        EXPECT_EQ(s.log.lines(), c.log) << c.name;
    }
}

TEST(HelperClientPayload, itemStringKeepsSignAndFullInodeAndABarInThePath)
{
    // Extreme values for both numbers: the device is negative, and the inode is the largest
    // unsigned 64-bit value, which would turn into -1 if it passed through a signed type. The path
    // is the last field, so a bar inside it can be told from the separators before it.
    const HelperTrashPayload payload{QStringLiteral("/a|b"), -1, 18446744073709551615ULL};
    EXPECT_EQ(payload.itemString(), QStringLiteral("TWK2|-1|18446744073709551615|/a|b"));
}

TEST(HelperClientPayload, aScanIdentityWithATimeIsSentWithItsStamp)
{
    // The order is device, inode, mode, birth time, change time. S_IFREG appears in the item as
    // octal 100000, and a stamp as its two numbers joined by a dot, so {1700000000, 5} becomes
    // "1700000000.5" without padding and is not a decimal fraction.
    FileIdentity identity{-1, 18446744073709551615ULL, S_IFREG, FileStamp{1700000000, 5}, FileStamp{1700000001, 6}};
    const auto payload = HelperTrashPayload::of(QStringLiteral("/a|b"), identity);
    EXPECT_EQ(payload.itemString(), QStringLiteral("TWK3|-1|18446744073709551615|100000:b1700000000.5|/a|b"));
    // The helper reads back the identity the scan took.
    const auto parsed = parseTrashPayload(payload.itemString());
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->identity);
    EXPECT_EQ(parsed->identity->birth, identity.birth);
    EXPECT_EQ(parsed->identity->inode, identity.inode);
    // Without a birth time the change time goes; without any time, the plain form.
    identity.birth.reset();
    EXPECT_EQ(HelperTrashPayload::of("/x", identity).itemString(),
              QStringLiteral("TWK3|-1|18446744073709551615|100000:c1700000001.6|/x"));
    // An identity with only device and inode has no stamp to send, so the item falls back to the
    // TWK2 form.
    EXPECT_EQ(HelperTrashPayload::of("/x", FileIdentity{3, 4}).itemString(), QStringLiteral("TWK2|3|4|/x"));
    // The reply keyed by the stamped form maps back to the path.
    const QList<HelperTrashPayload> payloads{payload};
    EXPECT_EQ(HelperClient::failuresByPath({{payload.itemString(), "invalid payload"}}, payloads),
              (HelperClient::TrashFailures{{"/a|b", "invalid payload"}}));
}

// A path missing from the result counts as moved. An entry whose value cannot be read must
// therefore become a failure: dropping it would report a file as moved when the helper said
// something else.
TEST(HelperClientPayload, failuresByPathMapsItemStringsBackAndFailsMalformedEntries)
{
    const QList<HelperTrashPayload> payloads{{"/x", 1, 2}, {"/y", 3, 4}};
    struct Case {
        const char* name;
        QJsonObject reply;
        HelperClient::TrashFailures expected;
    };
    // The payload {"/x", 1, 2} has the item string "TWK2|1|2|/x", so a reply under that key ends
    // up under "/x", and a key that is already a path stays as it is. Unknown keys are kept too,
    // so that a failure the helper reported is not lost.
    const Case cases[] = {
        {"keyed by item string and by path",
         {{"TWK2|1|2|/x", "invalid payload"}, {"/y", "file changed"}},
         {{"/x", "invalid payload"}, {"/y", "file changed"}}},
        {"refused by polkit: each item's own failure",
         {{"TWK2|1|2|/x", "not authorized"}, {"TWK2|3|4|/y", "not authorized"}},
         {{"/x", "not authorized"}, {"/y", "not authorized"}}},
        {"empty reply: everything moved", {}, {}},
        {"a value that is not a text fails its item",
         {{"TWK2|1|2|/x", 5}, {"/y", QJsonValue::Null}},
         {{"/x", "invalid reply from helper"}, {"/y", "invalid reply from helper"}}},
        {"an object or a list is no text either",
         {{"/x", QJsonObject{{"a", "b"}}}, {"/y", QJsonArray{"moved"}}},
         {{"/x", "invalid reply from helper"}, {"/y", "invalid reply from helper"}}},
        {"a key that is neither item string nor path stays as it came", {{"garbage", "odd"}}, {{"garbage", "odd"}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HelperClient::failuresByPath(c.reply, payloads), c.expected) << c.name;
}

// Silence means the opposite here from what it means in a trash reply: a requested name found in
// neither part is a failure, because the helper has not confirmed it.
TEST(HelperClientPayload, batchReplyTable)
{
    const QJsonObject wellFormed{{"deleted", QJsonArray{"a"}}, {"failures", QJsonObject{{"b", "x"}}}};
    struct Case {
        const char* name;
        QJsonObject reply;
        QStringList expected;
        HelperBatchResult result;
    };
    // In the first row "a" is deleted, "b" failed with its own text and "c" is filled in as
    // unanswered. In the last row the 1 beside "a" spoils the whole list, so even "a" does not
    // count as deleted, and the number under "b" is replaced by the standard text.
    const Case cases[] = {
        {"names left out get no reply",
         wellFormed,
         {"a", "b", "c"},
         {{"a"}, {{"b", "x"}, {"c", "no reply from helper"}}}},
        {"empty reply, nothing expected", {}, {}, {}},
        {"empty reply", {}, {"a"}, {{}, {{"a", "no reply from helper"}}}},
        {"other types under the keys",
         {{"deleted", "a"}, {"failures", QJsonArray{"b"}}},
         {"a"},
         {{}, {{"a", "no reply from helper"}}}},
        {"a list with a non-text",
         {{"deleted", QJsonArray{"a", 1}}, {"failures", QJsonObject{{"b", 2}}}},
         {"a", "b"},
         {{}, {{"a", "no reply from helper"}, {"b", "no reply from helper"}}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseHelperBatchReply(c.reply, c.expected), c.result) << c.name;
}

// The texts are compared literally because they also turn up inside log lines and in wrapped
// errors, which other tests match in full.
TEST(HelperClientPayload, fixedTexts)
{
    EXPECT_EQ(HelperError::connectionInvalidated().errorDescription(), QStringLiteral("特权助手连接中断"));
    EXPECT_EQ(HelperError::registrationFailed("x").errorDescription(), QStringLiteral("特权助手注册失败：x"));
    EXPECT_EQ(HelperError::timedOut().errorDescription(), QStringLiteral("特权助手未在预期时间内响应"));
    // The client's own errors are never retried; only the two transport codes are, and a non-root server
    // is not one of them.
    EXPECT_FALSE(HelperClient::isRetryableXPCError(HelperError::timedOut()));
    EXPECT_FALSE(HelperClient::isRetryableXPCError(HelperError::connectionInvalidated()));
    EXPECT_TRUE(HelperClient::isRetryableXPCError(ipcError(4097)));
    EXPECT_TRUE(HelperClient::isRetryableXPCError(ipcError(4099)));
    // Lies between the two retryable codes, so a range check in place of the two exact values
    // would fail here.
    EXPECT_FALSE(HelperClient::isRetryableXPCError(ipcError(4098)));
    // The same code as the retryable error above; the flag for an untrusted server outweighs it.
    // Asking such a server again would only send the request to the wrong process once more.
    EXPECT_FALSE(HelperClient::isRetryableXPCError(IpcError{4099, "server is not root", true}));
    // The conversion drops the transport code, so nothing further along can take this error for a
    // retryable one.
    EXPECT_EQ(HelperClient::fromIpcError(IpcError{4099, "server is not root", true}),
              HelperClient::Error(HelperError::connectionInvalidated()));
}

// The first attempt fails with 4099 and the second gets the reply. Only "/y" is named in it, so
// "/x" counts as moved, and no repair is needed because the retry already succeeded.
TEST(HelperClientTrash, aRetryAfterAnInvalidConnectionReturnsTheSecondAttempt)
{
    ClientSetup s;
    ScriptedTransport transport;
    transport.script = {HelperClient::Error(ipcError(4099)), QJsonObject{{"/y", "file changed"}}};
    auto c = s.configuration();
    c.transport = transport.function();
    HelperClient client(c);
    const auto result = client.trash({{"/x", 1, 2}, {"/y", 3, 4}});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (HelperClient::TrashFailures{{"/y", "file changed"}}));
    EXPECT_EQ(s.log.startingWith("system helper.xpc.retry "), QStringList{"system helper.xpc.retry error 4099"});
    EXPECT_EQ(transport.attempts, 2);
    // One for each attempt: a connection is ended after a reply as well as after an error.
    EXPECT_EQ(transport.invalidations, 2);
    // Index 1 is the retry. It sends the complete batch again, since a failed attempt does not
    // tell which items were handled.
    EXPECT_EQ(transport.itemsSent.at(1), (QStringList{"TWK2|1|2|/x", "TWK2|3|4|/y"}));
    // The user's own Trash, made beforehand for a home that had none.
    EXPECT_EQ(transport.trashDirs.at(0), s.home.home() + "/.local/share/Trash/files");
    for (const char* folder : {"/.local/share/Trash/files", "/.local/share/Trash/info"}) {
        // lstat does not follow links, so a symbolic link standing in for one of the folders would
        // fail the directory check.
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(s.home.home() + folder).constData(), &st), 0) << folder;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

TEST(HelperClientTrash, onlyTheFirstOfTwoFailingRequestsRepairsTheRegistration)
{
    ClientSetup s;
    ScriptedTransport transport;
    // Two requests with two attempts each. The entries are all the same, so it does not matter in
    // which order the two threads take them.
    for (int i = 0; i < 4; ++i)
        transport.script.push_back(HelperClient::Error(ipcError(4097)));
    std::atomic<int> repairs{0};
    auto c = s.configuration();
    c.transport = transport.function();
    c.registrationRepair = [&]() -> std::expected<bool, HelperClient::Error> {
        ++repairs;
        return false;  // nothing repaired: the attempt-2 error stands
    };
    HelperClient client(c);
    // At the same time: whichever comes second to the repair throws its own error without waiting for it.
    std::expected<HelperClient::TrashFailures, HelperClient::Error> first, second;
    // One request runs on a thread of its own and the other on the test's thread, so they can meet
    // at the repair. The join has to come before `second` is read.
    std::thread other([&] { second = client.trash({{"/y", 3, 4}}); });
    first = client.trash({{"/x", 1, 2}});
    other.join();
    ASSERT_FALSE(first);
    ASSERT_FALSE(second);
    EXPECT_EQ(ipcCode(first.error()), 4097);
    EXPECT_EQ(ipcCode(second.error()), 4097);
    EXPECT_EQ(repairs, 1);
    // Two attempts per request and no more: a third is made only when the repair returns true.
    EXPECT_EQ(transport.attempts, 4);
    // The other thread's lines come to the GUI thread's log as posted events.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(s.log.startingWith("system helper.registration.repair.start").size(), 1);
    // Each request logs one retry, and each of the four attempts logs its error, while the start
    // of a repair is logged once for both.
    EXPECT_EQ(s.log.startingWith("system helper.xpc.retry ").size(), 2);
    EXPECT_EQ(s.log.startingWith("system helper.xpc.error ").size(), 4);
}

// The outcome of the repair decides what the caller sees: true leads to one more attempt, whose
// reply is returned, while an error from the repair replaces the transport error that caused it.
TEST(HelperClientTrash, aRepairThatWorkedGetsAThirdAttempt)
{
    struct Case {
        const char* name;
        std::expected<bool, HelperClient::Error> repair;
        int attempts;
        std::optional<int> code;  // of the error thrown, none: succeeded
    };
    const Case cases[] = {
        {"repaired, third attempt succeeds", true, 3, std::nullopt},
        {"repair failed", std::unexpected(HelperClient::Error(HelperError::registrationFailed("no"))), 2, -1},
    };
    for (const Case& c : cases) {
        ClientSetup s;
        ScriptedTransport transport;
        // The third entry is reached only in the row where the repair worked; the other row stops
        // after two attempts and returns the repair's own error.
        transport.script = {HelperClient::Error(ipcError(4099)), HelperClient::Error(ipcError(4099)), QJsonObject{}};
        auto config = s.configuration();
        config.transport = transport.function();
        config.registrationRepair = [&] { return c.repair; };
        HelperClient client(config);
        const auto result = client.trash({{"/x", 1, 2}});
        EXPECT_EQ(transport.attempts, c.attempts) << c.name;
        if (!c.code) {
            ASSERT_TRUE(result) << c.name;
            EXPECT_TRUE(result->isEmpty());
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), HelperClient::Error(HelperError::registrationFailed("no"))) << c.name;
        }
    }
}

// A timeout is not a transport error, so it leads neither to a retry nor to a repair. The helper
// may still be working on the request, and sending it again could run it twice.
TEST(HelperClientTrash, noAnswerTimesOutOnceAndALateReplyChangesNothing)
{
    ClientSetup s;
    std::atomic<int> invalidations{0};
    HelperClient::ReplyHandler lateReply;
    auto c = s.configuration();
    c.timeout = 100ms;
    c.transport = [&](const QString&, const QStringList&, HelperClient::ReplyHandler reply,
                      HelperClient::ErrorHandler) {
        // Kept so the test can answer after trash() has returned. The handler must therefore stay
        // callable once its request is over, and must not touch anything that lived only as long
        // as the request.
        lateReply = reply;
        return [&] { ++invalidations; };
    };
    std::atomic<int> repairs{0};
    c.registrationRepair = [&]() -> std::expected<bool, HelperClient::Error> {
        ++repairs;
        return false;
    };
    HelperClient client(c);
    const auto start = std::chrono::steady_clock::now();
    const auto result = client.trash({{"/x", 1, 2}});
    // Only a lower bound: the client has to wait out the full timeout, while a busy machine may
    // take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HelperClient::Error(HelperError::timedOut()));
    EXPECT_EQ(invalidations, 1);
    lateReply(QJsonObject{{"/x", "file changed"}});
    // The late reply must not end the connection a second time, as the timeout has already done
    // so.
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(repairs, 0);
    // A timeout reaches the caller as the result alone; unlike a transport error it writes no log
    // line.
    EXPECT_TRUE(s.log.lines().isEmpty());
}

// When the error arrives, the client does not have the invalidation function yet. It has to
// remember that the attempt is over and call the function once the transport hands it back, or the
// connection would stay open.
TEST(HelperClientTrash, anErrorBeforeTheTransportReturnsEndsTheAttemptAndInvalidatesOnce)
{
    ClientSetup s;
    std::atomic<int> invalidations{0};
    auto c = s.configuration();
    c.transport = [&](const QString&, const QStringList&, HelperClient::ReplyHandler reply,
                      HelperClient::ErrorHandler error) {
        error(HelperClient::Error(HelperError::connectionInvalidated()));
        reply(QJsonObject{});  // too late: the error came first
        return [&] { ++invalidations; };
    };
    HelperClient client(c);
    // A single attempt without the retry and repair that trash() adds around it, so the counters
    // below belong to this one call.
    const auto result = client.attemptTrash({{"/x", 1, 2}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), HelperClient::Error(HelperError::connectionInvalidated()));
    EXPECT_EQ(invalidations, 1);
    EXPECT_EQ(s.log.lines(), QStringList{"system helper.xpc.error 特权助手连接中断"});
}

namespace {

// A listener run by someone other than root, as a process of its own: it greets every client and then
// says nothing, as a planted stand-in for the helper would.
class NonRootListener {
public:
    // The folder is opened to everyone because QTemporaryDir gives access to its owner alone, and
    // the child may have to create its socket there under another user. The greeting and the
    // address are prepared before the fork: the test process may have other threads, and a child
    // forked from it should keep to plain system calls.
    NonRootListener()
    {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0777);
        path_ = dir_.filePath(QStringLiteral("helper.sock"));
        const QByteArray hello = IpcFraming::encode(QJsonObject{{"hello", 1}});
        const auto address = unixSocketAddress(path_);
        pid_ = ::fork();
        // Run as root, the child gives up its identity first, the groups before the user, since
        // changing groups needs the rights that setuid takes away. It leaves through _exit, so it
        // runs none of the parent's cleanup, such as removing the shared folder.
        if (pid_ == 0) {
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(97);
            // Opened only after the identity was given up: Linux reports to a connecting client
            // the credentials the server had when it called listen.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
                ::listen(fd, 8) != 0)
                ::_exit(98);
            for (;;) {
                // The accepted descriptor stays open on purpose of the test: a closed one would
                // look to the client like a dropped connection, not like a server that says
                // nothing.
                const int client = ::accept(fd, nullptr, nullptr);
                if (client >= 0)
                    (void)!::write(client, hello.constData(), size_t(hello.size()));
            }
        }
        // Waits at most 500 times 5 ms, 2.5 seconds, for the socket file to appear. A constructor
        // cannot return a failure, so the test checks for the file itself.
        for (int i = 0; i < 500 && !QFileInfo::exists(path_); ++i)
            std::this_thread::sleep_for(5ms);
    }
    // The child loops without end, so it has to be killed, and waitpid collects it so that no
    // zombie is left. Both happen before dir_ is destroyed and its folder removed.
    ~NonRootListener()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    QString path() const { return path_; }

private:
    QTemporaryDir dir_;
    QString path_;
    pid_t pid_ = -1;
};

}  // namespace

TEST(HelperClientTrash, aServerThatIsNotRootIsNeverRetriedWhileAMissingSocketIs)
{
    NonRootListener planted;
    ASSERT_TRUE(QFileInfo::exists(planted.path()));
    QTemporaryDir empty;
    struct Case {
        const char* name;
        QString socket;
        HelperClient::Error error;
        int repairs;
        QStringList log;
    };
    // The planted server costs one attempt and one log line. The missing socket goes the whole
    // way: error, retry, second error, start of the repair. That repair returns false, so the
    // error of the second attempt is what the caller gets.
    const Case cases[] = {
        {"not root",
         planted.path(),
         HelperError::connectionInvalidated(),
         0,
         {"system helper.xpc.error 特权助手连接中断"}},
        {"no socket",
         empty.filePath("helper.sock"),
         IpcError{4099, "No such file or directory"},
         1,
         {"system helper.xpc.error No such file or directory", "system helper.xpc.retry No such file or directory",
          "system helper.xpc.error No such file or directory", "system helper.registration.repair.start"}},
    };
    for (const Case& c : cases) {
        ClientSetup s;
        auto config = s.configuration();
        config.socketPath = c.socket;
        config.requirePrivilegedServer = true;
        int repairs = 0;
        config.registrationRepair = [&]() -> std::expected<bool, HelperClient::Error> {
            ++repairs;
            return false;
        };
        HelperClient client(config);
        const auto result = client.trash({{"/x", 1, 2}});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(HelperClient::description(result.error()), HelperClient::description(c.error)) << c.name;
        // Equal texts alone would not tell a transport error from one of the client's own; the
        // index shows which of the two kinds the result holds.
        EXPECT_EQ(result.error().index(), c.error.index()) << c.name;
        EXPECT_EQ(repairs, c.repairs) << c.name;
        EXPECT_EQ(s.log.lines(), c.log) << c.name;
        // The other requests refuse the planted listener the same way.
        EXPECT_FALSE(client.protocolVersion()) << c.name;
    }
}

// Only an enabled service is renewed, by an unregister followed by a register. Any other status in
// the table gives false, meaning nothing was repaired, and a step that fails gives an error with
// that step's text.
TEST(HelperClientRepair, defaultStepsRenewTheRegistrationOrSayWhyNot)
{
    struct Case {
        const char* name;
        Status status;
        std::optional<QString> unregisterError, registerError;
        bool unregisterAnswers;
        std::expected<bool, HelperClient::Error> result;
        QStringList calls;
        QStringList log;
    };
    // When the unregister stays unanswered, the timeout's text is wrapped in a registration
    // failure, so the caller and the log both see why the repair ended.
    const QString late = HelperError::timedOut().errorDescription();
    const Case cases[] = {
        {"not enabled: nothing to repair", Status::requiresApproval, {}, {}, true, false, {}, {}},
        {"renewed",
         Status::enabled,
         {},
         {},
         true,
         true,
         {"unregister", "register"},
         {"system helper.registration.repair.succeeded"}},
        {"unregister fails",
         Status::enabled,
         "busy",
         {},
         true,
         std::unexpected(HelperClient::Error(HelperError::registrationFailed("busy"))),
         {"unregister"},
         {"system helper.registration.repair.failed busy"}},
        {"unregister never answers",
         Status::enabled,
         {},
         {},
         false,
         std::unexpected(HelperClient::Error(HelperError::registrationFailed(late))),
         {"unregister"},
         {"system helper.registration.repair.failed " + late}},
        {"register fails",
         Status::enabled,
         {},
         "refused",
         true,
         std::unexpected(HelperClient::Error(HelperError::registrationFailed("refused"))),
         {"unregister", "register"},
         {"system helper.registration.repair.failed refused"}},
    };
    for (const Case& c : cases) {
        ClientSetup s;
        s.services->current = c.status;
        s.services->unregisterError = refusal(c.unregisterError);
        s.services->registerError = refusal(c.registerError);
        const bool answers = c.unregisterAnswers;
        // Answers from another thread, or not at all. In the silent row the completion is simply
        // dropped, so only the client's own time limit can end the wait, and register must not
        // follow.
        s.services->deliverUnregister = [answers](HelperServiceManager::Completion completion,
                                                  std::optional<HelperServiceError> error) {
            if (answers)
                std::thread([completion, error] { completion(error); }).detach();
        };
        auto config = s.configuration();
        // The silent row waits this out in full; in the others the answer has to come within it.
        config.repairUnregisterTimeout = 100ms;
        HelperClient client(config);
        auto steps = client.defaultRepairSteps();
        EXPECT_EQ(client.performRegistrationRepair(steps), c.result) << c.name;
        EXPECT_EQ(s.services->calls, c.calls) << c.name;
        EXPECT_EQ(s.log.lines(), c.log) << c.name;
    }
}

// A repair registers on the thread of the request it repairs: it ends while the GUI thread runs no events.
TEST(HelperClientRepair, fromAWorkerNeverWaitsForTheGuiThread)
{
    ClientSetup s;
    s.services->current = Status::enabled;
    s.services->deliverUnregister = [](HelperServiceManager::Completion completion,
                                       std::optional<HelperServiceError> error) {
        std::thread([completion, error] { completion(error); }).detach();
    };
    HelperClient client(s.configuration());
    auto steps = client.defaultRepairSteps();
    // Starts as true so that the check at the end also fails if the registration step never ran.
    std::atomic<bool> onGui{true};
    // The capture copies the original step before the assignment replaces it, so the wrapper calls
    // the real registration and not itself.
    steps.registerService = [&onGui, registerService = steps.registerService] {
        onGui = QThread::currentThread() == QCoreApplication::instance()->thread();
        return registerService();
    };
    // The async policy is needed: a deferred task would run on the waiting thread itself, and
    // wait_for would report it as deferred instead of ready.
    auto repair = std::async(std::launch::async, [&] { return client.performRegistrationRepair(steps); });
    // The GUI thread only waits here: a repair that posted its registration to it would never end.
    ASSERT_EQ(repair.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(repair.get(), true);
    EXPECT_FALSE(onGui);
    EXPECT_EQ(s.services->calls, (QStringList{"unregister", "register"}));
}

// Sends two kinds of request through a real socket, so framing, selectors and reply parsing are
// covered together. The version comes back exactly as the server sent it, and "c", which the
// server leaves out, is filled in as unanswered.
TEST(HelperClientRequests, versionAndBatchOverTheSocket)
{
    FakeHelperServer server;
    server.answer = [](const FakeHelperServer::Request& r) {
        if (r.selector == QLatin1String(HelperProtocol::kProtocolVersionSelector))
            r.reply(2);
        else if (r.selector == QLatin1String(HelperProtocol::kDeleteLocalSnapshotsSelector))
            r.reply(QJsonObject{{"deleted", QJsonArray{"a"}}, {"failures", QJsonObject{{"b", "snapshot not found"}}}});
    };
    ClientSetup s;
    auto c = s.configuration();
    c.socketPath = server.socketPath();
    HelperClient client(c);
    EXPECT_EQ(client.protocolVersion(), 2);
    const auto deleted = client.deleteLocalSnapshots({"a", "b", "c"});
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, (HelperBatchResult{{"a"}, {{"b", "snapshot not found"}, {"c", "no reply from helper"}}}));
    // One connection for each request: they are not kept open and shared.
    EXPECT_EQ(server.connections(), 2);
    EXPECT_TRUE(s.log.lines().isEmpty());

    // No helper at all.
    QTemporaryDir empty;
    c.socketPath = empty.filePath("helper.sock");
    HelperClient absent(c);
    // An unreachable helper and one that does not answer in time look the same to the caller of
    // protocolVersion(): no value, and no error to inspect.
    EXPECT_EQ(absent.protocolVersion(), std::nullopt);
}

TEST(HelperClientRequests, silentHelperTimesOutAndADroppedConnectionIsRetriedOnce)
{
    FakeHelperServer server;
    std::atomic<int> requests{0};
    // How many of the next snapshot requests lose their connection. It is read and lowered in the
    // server's answer, which need not run on the test's thread.
    std::atomic<int> drops{1};
    server.answer = [&](const FakeHelperServer::Request& r) {
        ++requests;
        if (r.selector == QLatin1String(HelperProtocol::kDeleteLocalSnapshotsSelector)) {
            // Compares the old value and then lowers it. Starting from 1, the first request sees 1
            // and is dropped, the second sees 0 and is answered, which leaves -1 until the test
            // sets a new number.
            if (drops-- > 0)
                r.drop();
            else
                r.reply(QJsonObject{{"deleted", QJsonArray{"a"}}, {"failures", QJsonObject{}}});
        }
        // The version request is never answered.
    };
    ClientSetup s;
    auto c = s.configuration();
    c.socketPath = server.socketPath();
    c.versionTimeout = 100ms;
    HelperClient client(c);
    EXPECT_EQ(client.protocolVersion(), std::nullopt);

    const auto once = client.deleteLocalSnapshots({"a"});
    ASSERT_TRUE(once);
    EXPECT_EQ(once->deleted, QStringList{"a"});
    // One version request that stayed unanswered, plus the dropped snapshot request and its retry.
    // The version request was thus not repeated after its timeout.
    EXPECT_EQ(requests, 3);

    // Dropped twice: the second error is final.
    drops = 2;
    const auto twice = client.deleteLocalSnapshots({"a"});
    ASSERT_FALSE(twice);
    // A connection lost after it was made gives 4097, while a socket that does not exist gives
    // 4099. Both are retryable, but only once, so the count rises from 3 to 5.
    EXPECT_EQ(ipcCode(twice.error()), 4097);
    EXPECT_EQ(requests, 5);

    // Called directly to set a short limit of its own. The server has no branch for this selector,
    // so it counts the request and stays silent, and the caller gets the timeout as an error.
    const auto silent = client.callBatch(100ms, {}, QLatin1String(HelperProtocol::kEmptyVolumeTrashSelector),
                                         QJsonArray{QStringLiteral("/media/x/.Trash-1000")});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), HelperClient::Error(HelperError::timedOut()));
}
