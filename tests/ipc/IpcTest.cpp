/*
 * Exercises a request and reply protocol over unix sockets, from framing and JSON bounds to peer
 * checks, limits and teardown. For a new connection the delegate sets a peer requirement if there
 * is one, the interface, the object and a handler, and only then resumes it; the object then
 * answers by selector. Tests come in through the real client, whose callbacks are turned into
 * futures, or through a raw socket that sends its pin and then reads the greeting. Cases that
 * change process-wide state, such as the environment or a thread limit, run in a child process.
 */
#include "ipc/IpcConnection.h"
#include "ipc/IpcFraming.h"
#include "ipc/IpcPeerPin.h"
#include "ipc/IpcListener.h"
#include "ipc/IpcPeerCheck.h"
#include "ipc/IpcSocketAddress.h"
#include "platform/system/Workers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/RunAsUnprivileged.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace tarnwick;
using namespace std::chrono_literals;

namespace {

// The runner handed to clients for their reader. Since it goes through Workers, a test can use
// Workers::waitForDone to see that the reader has ended.
void onWorker(std::function<void()> reader)
{
    Workers::runNow(std::move(reader));
}

// The contract used by both ends: the client checks a call against it before sending, and the
// server checks requests and replies. badReply is declared to return a map although the object
// answers with a number.
const IpcInterface& testInterface()
{
    static const IpcInterface methods({
        {"echo:", {IpcType::String}, IpcType::String},
        {"count:", {IpcType::StringArray}, IpcType::Integer},
        {"countIn:", {IpcType::StringArray, IpcType::String}, IpcType::Integer},
        {"slow:", {IpcType::String}, IpcType::String},
        {"hangUp", {}, IpcType::Integer},
        {"badReply", {}, IpcType::StringMap},
    });
    return methods;
}

// Records how many requests run at once, overall and per connection.
struct Concurrency {
    std::atomic<int> running{0};
    std::atomic<int> maxRunning{0};
    std::atomic<int> maxPerConnection{0};
};

// One object is made per connection, so mine_ counts that connection's running requests while c_
// is shared by all connections of the delegate. The connection is held weakly because it is itself
// given this object, and a strong pointer back could keep both alive.
class TestObject : public IpcExportedObject {
public:
    TestObject(Concurrency& c, std::weak_ptr<IpcServerConnection> connection)
        : c_(c), connection_(std::move(connection))
    {
    }
    void invoke(const IpcPeer&, const QString& selector, const QJsonArray& args, IpcReply reply) override
    {
        if (selector == "echo:") {
            reply(args.at(0));
        } else if (selector == "count:" || selector == "countIn:") {
            // Only the first argument is counted: [["a","b"],"/x"] gives 2.
            reply(QJsonValue(qint64(args.at(0).toArray().size())));
        } else if (selector == "slow:") {
            const int mine = ++mine_;
            const int all = ++c_.running;
            c_.maxPerConnection = std::max(c_.maxPerConnection.load(), mine);
            c_.maxRunning = std::max(c_.maxRunning.load(), all);
            std::this_thread::sleep_for(150ms);
            // Both counts go down before the reply is sent, so a request that the client starts on
            // receiving it cannot find this one still counted.
            --c_.running;
            --mine_;
            reply(args.at(0));
        } else if (selector == "hangUp") {
            // No reply is given, so the client's call is left open when its connection ends.
            if (auto connection = connection_.lock())
                connection->invalidate();
        } else if (selector == "badReply") {
            reply(QJsonValue(42));
        }
    }

private:
    Concurrency& c_;
    std::weak_ptr<IpcServerConnection> connection_;
    std::atomic<int> mine_{0};
};

class TestDelegate : public IpcListener::Delegate {
public:
    // All settings come before resume(), since requests can be served from then on. The
    // invalidation handler captures this delegate, which therefore has to outlive the connections
    // it accepted.
    bool shouldAcceptNewConnection(const std::shared_ptr<IpcServerConnection>& connection) override
    {
        if (const auto required = requirement())
            connection->setPeerRequirement(*required);
        connection->setExportedInterface(testInterface());
        connection->setExportedObject(std::make_shared<TestObject>(concurrency, connection));
        connection->setInvalidationHandler([this] { ++invalidated; });
        connection->resume();
        return true;
    }
    // Set by the test while the listener's thread may be reading it for a connection.
    void require(IpcPeerRequirement required)
    {
        std::lock_guard lock(requirementLock_);
        requirement_ = std::move(required);
    }
    // Returns a copy made under the lock, so the caller can use it after the lock is released,
    // even if require() replaces the original meanwhile.
    std::optional<IpcPeerRequirement> requirement() const
    {
        std::lock_guard lock(requirementLock_);
        return requirement_;
    }
    Concurrency concurrency;
    std::atomic<int> invalidated{0};

private:
    mutable std::mutex requirementLock_;
    std::optional<IpcPeerRequirement> requirement_;
};

// The clients run in the test process too, so this path is also the executable that a peer check
// sees for them.
QString selfExecutable()
{
    return QFileInfo("/proc/self/exe").symLinkTarget();
}

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.path() + "/test.sock";
        auto listener = IpcListener::bindPath(path_, 0666);
        ASSERT_TRUE(listener) << listener.error().toStdString();
        listener_ = std::move(*listener);
        listener_->setDelegate(&delegate_);
        listener_->resume();
    }

    // Returns without telling whether the connection was made; a failure shows up as the error of
    // the first call.
    std::shared_ptr<IpcConnection> connect(bool requirePrivileged = false)
    {
        auto connection = IpcConnection::create({path_, testInterface(), requirePrivileged, onWorker});
        connection->resume();
        return connection;
    }

    // After a call one of the two is set; both empty means that no callback came within the wait.
    struct Outcome {
        std::optional<QJsonValue> reply;
        std::optional<IpcError> error;
    };
    // Calls and waits for the one callback.
    static Outcome callAndWait(IpcConnection& connection, const QString& selector, const QJsonArray& args)
    {
        // The promise is shared with both callbacks, so one that arrives after the ten seconds
        // still finds it alive. Setting it a second time would throw, so this also relies on a
        // call ending in a reply or an error, not both.
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        connection.call(
            selector, args,
            [promise](const QJsonValue& v) {
                promise->set_value({v, std::nullopt});
            },
            [promise](const IpcError& e) {
                promise->set_value({std::nullopt, e});
            });
        if (future.wait_for(10s) != std::future_status::ready)
            return {};
        return future.get();
    }

    // A raw client that reads the greeting, sends `bytes` and reports whether the server then hung up.
    bool serverHangsUpAfter(const QByteArray& bytes)
    {
        const auto connected = connectUnixSocket(path_);
        EXPECT_TRUE(connected);
        const int fd = connected.value_or(-1);
        EXPECT_EQ(sendIpcClientPin(fd), 0);
        const auto hello = IpcFraming::read(fd);
        EXPECT_TRUE(hello && hello->contains("hello"));
        ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        bool hungUp = false;
        // End of file reads as 0 bytes, while a reply leaves data and peeks as 1. Both a reply and
        // five seconds of silence therefore count as not hung up.
        if (::poll(&p, 1, 5000) == 1) {
            char c;
            hungUp = ::recv(fd, &c, 1, MSG_PEEK) == 0;
        }
        ::close(fd);
        return hungUp;
    }

    QTemporaryDir dir_;
    QString path_;
    // Declared before the listener, and so destroyed after it: the listener holds a plain pointer
    // to the delegate.
    TestDelegate delegate_;
    std::unique_ptr<IpcListener> listener_;
};

TEST_F(IpcTest, repliesComeBackToTheirCalls)
{
    // The server is this very process, so a privileged one can be demanded only when the test
    // itself runs as root.
    auto connection = connect(::geteuid() == 0);
    const auto echo = callAndWait(*connection, "echo:", {"héllo|世界"});
    ASSERT_TRUE(echo.reply);
    EXPECT_EQ(echo.reply->toString(), "héllo|世界");
    // The explicit QJsonValue keeps the list as one single argument; otherwise the inner array
    // could be taken for the argument list itself.
    const auto count = callAndWait(*connection, "count:", QJsonArray{QJsonValue(QJsonArray{"a", "b", "c"})});
    ASSERT_TRUE(count.reply);
    EXPECT_EQ(count.reply->toInteger(), 3);
    EXPECT_EQ(connection->serverPid(), ::getpid());
    connection->invalidate();
}

TEST_F(IpcTest, oneConnectionRunsItsRequestsInTurnAndConnectionsRunTogether)
{
    auto first = connect();
    auto second = connect();
    std::vector<std::future<Outcome>> outcomes;
    // Six calls start together, three for each connection, each on a thread of its own because
    // callAndWait blocks. Served in turn within a connection, they should show one running request
    // per connection and two overall.
    for (int i = 0; i < 3; ++i) {
        for (auto* c : {first.get(), second.get()})
            outcomes.push_back(
                std::async(std::launch::async, [c, i] { return callAndWait(*c, "slow:", {QString::number(i)}); }));
    }
    for (auto& outcome : outcomes)
        EXPECT_TRUE(outcome.get().reply);
    EXPECT_EQ(delegate_.concurrency.maxPerConnection.load(), 1);
    EXPECT_EQ(delegate_.concurrency.maxRunning.load(), 2);
    first->invalidate();
    second->invalidate();
}

TEST_F(IpcTest, aServerThatHangsUpMidCallInterrupts)
{
    auto connection = connect();
    std::atomic<int> interruptions{0};
    connection->setInterruptionHandler([&] { ++interruptions; });
    const auto outcome = callAndWait(*connection, "hangUp", {});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kIpcConnectionInterrupted);
    // Read without waiting, so the interruption handler has to have run before the call's error
    // was delivered.
    EXPECT_EQ(interruptions.load(), 1);
    // The session is over; a later call fails at once.
    const auto later = callAndWait(*connection, "echo:", {"x"});
    ASSERT_TRUE(later.error);
    EXPECT_EQ(later.error->code, kIpcConnectionInvalid);
}

TEST_F(IpcTest, unreachableRefusedAndInvalidatedConnectionsAreInvalid)
{
    std::atomic<int> invalidations{0};
    auto missing = IpcConnection::create({dir_.path() + "/none.sock", testInterface(), false, onWorker});
    missing->setInvalidationHandler([&] { ++invalidations; });
    missing->resume();
    EXPECT_EQ(callAndWait(*missing, "echo:", {"x"}).error->code, kIpcConnectionInvalid);
    EXPECT_EQ(invalidations.load(), 1);

    auto pending = connect();
    auto slow = std::async(std::launch::async, [&] { return callAndWait(*pending, "slow:", {"x"}); });
    // The pause lets the request reach the server, and 50 ms is well inside the 150 ms that slow:
    // takes, so the invalidation meets a call still in flight.
    std::this_thread::sleep_for(50ms);
    pending->invalidate();
    const auto outcome = slow.get();
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kIpcConnectionInvalid);

    // Not in the interface: refused before anything is sent.
    auto connection = connect();
    // A number where echo: takes a string; the next line uses a selector that the interface does
    // not have.
    EXPECT_EQ(callAndWait(*connection, "echo:", {1}).error->code, kIpcConnectionInvalid);
    EXPECT_EQ(callAndWait(*connection, "other:", {}).error->code, kIpcConnectionInvalid);
    connection->invalidate();
}

// The reader is work its owner waits for: a reply that lets go of the connection's last owner ends the
// connection on the reader's own thread, and nothing of it is left running afterwards. Without a way to
// run a reader the connection is invalid from the start.
TEST_F(IpcTest, theReaderEndsWithItsConnectionEvenWhenItHoldsTheLastOwner)
{
    auto connection = connect();
    const std::weak_ptr<IpcConnection> watch = connection;
    // The box lets the callback drop the connection by emptying it, although the callback itself
    // is still held by the call and owns the box.
    auto owner = std::make_shared<std::shared_ptr<IpcConnection>>(connection);
    auto replied = std::make_shared<std::promise<QString>>();
    connection->call(
        "echo:", {"last"},
        [owner, replied](const QJsonValue& value) {
            (*owner)->invalidate();
            // Let go before the promise is set, so the test cannot go on while the box still owns
            // the connection.
            owner->reset();
            replied->set_value(value.toString());
        },
        [replied](const IpcError&) { replied->set_value("error"); });
    connection.reset();
    auto future = replied->get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "last");
    // The reader may hold the connection while it runs, so the weak pointer is checked only after
    // the workers are done.
    EXPECT_TRUE(Workers::waitForDone(10s));
    EXPECT_TRUE(watch.expired());

    // The runner, the fourth setting, is left out here.
    auto unread = IpcConnection::create({path_, testInterface(), false});
    unread->resume();
    const auto outcome = callAndWait(*unread, "echo:", {"x"});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kIpcConnectionInvalid);
}

TEST_F(IpcTest, aPeerThatFailsTheCheckIsClosedUnserved)
{
    // Root is allowed by the second field, so the path, which matches no executable, is what fails
    // the check even when the test runs as root.
    delegate_.require(IpcPeerRequirement{"/nonexistent/client", true});
    auto connection = connect();
    const auto outcome = callAndWait(*connection, "echo:", {"x"});
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kIpcConnectionInvalid);

    if (::geteuid() == 0) {
        // Root itself is refused unless allowed; the right executable passes.
        delegate_.require(IpcPeerRequirement{selfExecutable(), false});
        // A requirement is read when a connection is accepted, so each change needs a new
        // connection to take effect.
        auto asRoot = connect();
        EXPECT_EQ(callAndWait(*asRoot, "echo:", {"x"}).error->code, kIpcConnectionInvalid);
        delegate_.require(IpcPeerRequirement{selfExecutable(), true});
        auto allowed = connect();
        EXPECT_TRUE(callAndWait(*allowed, "echo:", {"x"}).reply);
        allowed->invalidate();
    }
}

TEST_F(IpcTest, theClientRefusesAServerThatIsNotRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the in-process server runs as root only under root";
    // Only the owner of the socket file changes; the process behind it is still root. The refusal
    // thus shows that the file's owner matters too.
    ASSERT_EQ(::chown(QFile::encodeName(path_).constData(), 65534, 65534), 0);
    auto connection = connect(true);
    EXPECT_EQ(callAndWait(*connection, "echo:", {"x"}).error->code, kIpcConnectionInvalid);
}

TEST_F(IpcTest, malformedRequestsCloseTheConnection)
{
    const auto request = [](const QByteArray& json) { return IpcFraming::frame(json); };
    // The header is a big-endian length: 0x01000001 is 16,777,217, one more than 16 MiB. No body
    // follows, so the length alone must end the connection.
    EXPECT_TRUE(serverHangsUpAfter(QByteArray("\x01\x00\x00\x01", 4)));  // just over 16 MiB announced
    // The byte 0xff occurs nowhere in valid UTF-8. The next request is valid UTF-8 throughout, but
    // its escape names half of a surrogate pair, which is no character.
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1,\"method\":\"echo:\",\"args\":[\"\xff\"]}")));
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1,\"method\":\"echo:\",\"args\":[\"\\ud800\"]}")));
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1,\"method\":\"echo:\",\"args\":[7]}")));
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1,\"method\":\"echo:\",\"args\":[\"a\",\"b\"]}")));
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1,\"method\":\"nope:\",\"args\":[]}")));
    // An id has to be a whole number: neither the string "1" nor 1.5 will do.
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":\"1\",\"method\":\"echo:\",\"args\":[\"a\"]}")));
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1.5,\"method\":\"echo:\",\"args\":[\"a\"]}")));
    EXPECT_TRUE(serverHangsUpAfter(request("[1,2]")));
    // The types of array elements are checked as well; a single number among the strings is enough
    // to refuse the request.
    EXPECT_TRUE(serverHangsUpAfter(request("{\"id\":1,\"method\":\"count:\",\"args\":[[\"a\",1]]}")));

    QJsonArray many;
    for (int i = 0; i < 100000; ++i)
        many.append("a");
    auto connection = connect();
    const auto atCap = callAndWait(*connection, "count:", QJsonArray{QJsonValue(many)});
    ASSERT_TRUE(atCap.reply);
    EXPECT_EQ(atCap.reply->toInteger(), 100000);
    connection->invalidate();
    // A lone string beside the array (a folder path) is no item.
    const QJsonObject withFolder{{"id", 1}, {"method", "countIn:"}, {"args", QJsonArray{QJsonValue(many), "/folder"}}};
    EXPECT_FALSE(serverHangsUpAfter(IpcFraming::encode(withFolder)));
    many.append("a");
    // With one item added the array holds 100001. It goes out through the raw socket, past the
    // checks that the real client makes before sending, so the server's own limit is what answers.
    const QJsonObject over{{"id", 1}, {"method", "count:"}, {"args", QJsonArray{QJsonValue(many)}}};
    EXPECT_TRUE(serverHangsUpAfter(IpcFraming::encode(over)));
}

TEST(IpcFramingBounds, elementsAndNestingAreCountedBeforeTheParse)
{
    const struct {
        QByteArray json;
        // The rows fit a count of one per container plus one per comma. The first has two
        // containers and two commas, which makes 4 and just passes; "[[[[]]]]" also makes 4 but is
        // four levels deep.
        bool within;  // at most 4 elements, 3 levels
    } cases[] = {
        {R"({"id":1,"args":["a","b"]})", true},
        {"[0,0,0,0,0]", false},  // the array itself and four commas
        {"[0,0,0,0]", true},
        {"[[[0]]]", true},
        {"[[[[]]]]", false},
        // Commas and brackets inside strings, escaped quotes included, are text, not structure.
        {R"(["a,b,c,d,e","[[[[","\",\",\","])", true},
        {R"(["\\",0,0,0,0])", false},  // an escaped backslash ends before the quote
        {"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IpcFraming::withinJsonBounds(c.json, 4, 3), c.within) << c.json.constData();
        // As the pieces of a frame come in, split anywhere, an escape included.
        IpcFraming::JsonBounds bounds(4, 3);
        // The bounds object keeps its state between pieces, such as being inside a string or after
        // a backslash. Once a piece is refused, no more are fed, so a refusal is final; empty
        // input feeds nothing and stays within bounds.
        bool within = true;
        for (char byte : c.json)
            within = within && bounds.feed(QByteArrayView(&byte, 1));
        EXPECT_EQ(within, c.within) << "byte by byte: " << c.json.constData();
    }
    // A frame of the largest size, all small elements, is refused at its bounds; one of the protocol's
    // largest messages passes them.
    QByteArray zeros = "[0";
    // Each step adds two bytes and the loop stops with room for the closing bracket, so the frame
    // does not exceed the size limit and only its element count can refuse it.
    while (zeros.size() < kIpcMaxFrameBytes - 2)
        zeros += ",0";
    EXPECT_FALSE(
        IpcFraming::withinJsonBounds(zeros + "]", IpcFraming::kIpcMaxJsonElements, IpcFraming::kIpcMaxJsonDepth));
    QJsonArray many;
    for (int i = 0; i < kIpcMaxItems; ++i)
        many.append("/Library/Caches/item");
    const QByteArray largest =
        QJsonDocument(QJsonObject{{"id", 1}, {"method", "count:"}, {"args", QJsonArray{QJsonValue(many), "/f"}}})
            .toJson(QJsonDocument::Compact);
    EXPECT_TRUE(IpcFraming::withinJsonBounds(largest, IpcFraming::kIpcMaxJsonElements, IpcFraming::kIpcMaxJsonDepth));
}

TEST_F(IpcTest, aReplyOfTheWrongShapeIsNeverDelivered)
{
    // The server will not send it: the session ends instead.
    auto connection = connect();
    const auto outcome = callAndWait(*connection, "badReply", {});
    EXPECT_FALSE(outcome.reply);
    ASSERT_TRUE(outcome.error);

    // Nor will the client take one from a server that sends it anyway.
    QTemporaryDir dir;
    const QString path = dir.path() + "/raw.sock";
    const auto listening = listenUnixSocket(path, 1);
    ASSERT_TRUE(listening);
    const int server = *listening;
    // A hand-written server for one client: it greets, reads one request and answers it without
    // any check of its own.
    std::thread peer([server] {
        const int fd = ::accept(server, nullptr, nullptr);
        IpcFraming::write(fd, QJsonObject{{"hello", 1}});
        const auto request = IpcFraming::read(fd);
        // The request's id is sent back, so the reply does belong to the waiting call and only its
        // shape is wrong.
        IpcFraming::write(fd, QJsonObject{{"id", request ? request->value("id") : QJsonValue(1)}, {"reply", 42}});
        // The server keeps its end open here, so the client's error comes from the reply and not
        // from a connection closed under it.
        IpcFraming::read(fd);  // until the client hangs up
        ::close(fd);
    });
    auto client = IpcConnection::create({path, testInterface(), false, onWorker});
    client->resume();
    const auto raw = callAndWait(*client, "badReply", {});
    peer.join();
    ::close(server);
    EXPECT_FALSE(raw.reply);
    ASSERT_TRUE(raw.error);
    EXPECT_EQ(raw.error->code, kIpcConnectionInvalid);
}

TEST_F(IpcTest, everyEndOfAConnectionRunsItsInvalidationHandler)
{
    for (int i = 0; i < 3; ++i) {
        auto connection = connect();
        // The answered call proves that the server has accepted the connection and set its handler
        // before the client ends it.
        ASSERT_TRUE(callAndWait(*connection, "echo:", {"x"}).reply);
        connection->invalidate();
    }
    // The server notices each hang-up on its own threads, some time after invalidate() returns, so
    // the count is polled for up to 100 times 20 ms, two seconds.
    for (int i = 0; i < 100 && delegate_.invalidated < 3; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(delegate_.invalidated.load(), 3);
}

// A socket at the path handed on as systemd does, to this process ("ours") or to another one.
TEST_CHILD(adoptHandedSocket)
{
    const bool ours = args.at(1) == u"ours";
    const auto fd = listenUnixSocket(args.at(0), 4);
    // By systemd's convention passed sockets start at descriptor 3, with their number in
    // LISTEN_FDS and the intended process in LISTEN_PID. In the refused case only the pid is off
    // by one; socket and count are as they should be.
    if (!fd || ::dup2(*fd, 3) != 3)
        return "no socket";
    ::setenv("LISTEN_FDS", "1", 1);
    ::setenv("LISTEN_PID", QByteArray::number(ours ? ::getpid() : ::getpid() + 1).constData(), 1);
    return IpcListener::adoptSystemdSocket() ? "adopted" : "refused";
}

TEST(IpcListenerSetup, adoptsOnlyASocketSystemdPassedToThisProcess)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/activated.sock";
    // Run in a child because descriptor 3 and the environment belong to the whole process. The two
    // paths differ so that the second socket does not meet the file of the first.
    EXPECT_EQ(tarnwick::test::runChild("adoptHandedSocket", {path + "1", "ours"}).output, "adopted");
    EXPECT_EQ(tarnwick::test::runChild("adoptHandedSocket", {path + "2", "another's"}).output, "refused");
}

TEST(IpcListenerSetup, bindsItsOwnPathWithTheGivenModeAndReplacesOnlyAStaleSocket)
{
    QTemporaryDir dir;
    const QString path = dir.path() + "/own.sock";
    {
        auto first = IpcListener::bindPath(path, 0666);
        ASSERT_TRUE(first);
        // Under a common umask of 022 a plain bind would leave others without write permission, so
        // this bit shows that the requested mode really took effect.
        EXPECT_EQ(QFileInfo(path).permissions() & (QFile::WriteOther | QFile::ReadOther),
                  QFile::WriteOther | QFile::ReadOther);
    }
    EXPECT_TRUE(IpcListener::bindPath(path, 0600));  // the stale socket file is replaced
    const QString file = dir.path() + "/plain";
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // An ordinary file in the way makes the bind fail and must still be there afterwards.
    EXPECT_FALSE(IpcListener::bindPath(file, 0666));
    EXPECT_TRUE(QFileInfo(file).isFile());
}

// A raw client: connected, greeted or not, and told when the server hangs up.
struct RawClient {
    int fd = -1;
    bool greeted = false;
    explicit RawClient(const QString& path)
    {
        // A failed connect leaves -1, with which the pin and the greeting fail as well, so greeted
        // stays false and the destructor closes nothing.
        fd = connectUnixSocket(path).value_or(-1);
        sendIpcClientPin(fd);
        // A server that turns the client away closes before greeting, which ends this read early;
        // the deadline only bounds a server that stays silent.
        const auto hello = IpcFraming::read(fd, kIpcMaxFrameBytes, std::chrono::steady_clock::now() + 5s);
        greeted = hello && hello->contains("hello");
    }
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // True when the server closes the connection within `limit`.
    bool closedWithin(std::chrono::milliseconds limit) const
    {
        // Unread data also wakes the poll, but then the peek returns 1 and the answer is false at
        // once, without waiting out the limit. Peeking leaves the data in place, so the check can
        // be repeated.
        pollfd p{fd, POLLIN, 0};
        char c;
        return ::poll(&p, 1, int(limit.count())) == 1 && ::recv(fd, &c, 1, MSG_PEEK) == 0;
    }
};

class IpcLimitsTest : public ::testing::Test {
protected:
    // The limits are set before resume(), so they hold from the first client on. A test may start
    // again once the earlier listener has been reset.
    void start(IpcLimits limits)
    {
        path_ = dir_.path() + "/limits.sock";
        auto listener = IpcListener::bindPath(path_, 0666);
        ASSERT_TRUE(listener);
        listener_ = std::move(*listener);
        listener_->setDelegate(&delegate_);
        listener_->setLimits(limits);
        listener_->resume();
    }
    QTemporaryDir dir_;
    QString path_;
    TestDelegate delegate_;
    std::unique_ptr<IpcListener> listener_;
};

TEST_F(IpcLimitsTest, connectionsBeyondTheLimitsAreClosedAtOnce)
{
    // All of this test's clients share one uid, so each limit is reached alone in turn.
    for (const IpcLimits limits : {IpcLimits{2, 16, 30s}, IpcLimits{64, 2, 30s}}) {
        // Both rows have room for two clients, the first through its first field and the second
        // through its second, so the same steps fit either. The old listener goes first because
        // the new one binds the same path.
        listener_.reset();
        start(limits);
        auto first = std::make_unique<RawClient>(path_);
        RawClient second(path_);
        RawClient third(path_);
        EXPECT_TRUE(first->greeted);
        EXPECT_TRUE(second.greeted);
        EXPECT_FALSE(third.greeted);
        EXPECT_TRUE(third.closedWithin(1s));
        EXPECT_FALSE(second.closedWithin(100ms));
        // A place that frees up is taken again.
        first.reset();
        // Gives the server time to notice the hang-up and release the place before the next client
        // asks for it.
        std::this_thread::sleep_for(200ms);
        RawClient fourth(path_);
        EXPECT_TRUE(fourth.greeted);
    }
}

TEST_F(IpcLimitsTest, aClientThatSendsNothingOrDribblesIsClosedAfterTheFrameTime)
{
    start(IpcLimits{64, 16, 400ms});
    const auto started = std::chrono::steady_clock::now();
    RawClient silent(path_);
    // This client will announce 0x01000000 bytes, one less than the length refused in
    // malformedRequestsCloseTheConnection, so it is the time and not the size that ends it.
    RawClient partial(path_);
    ASSERT_TRUE(silent.greeted);
    ASSERT_TRUE(partial.greeted);
    // A frame that announces 16 MiB and sends a little of it.
    const QByteArray header("\x01\x00\x00\x00", 4);
    ::send(partial.fd, (header + QByteArray(1000, 'x')).constData(), 1004, MSG_NOSIGNAL);

    // Others are served meanwhile, a frame that comes whole in time included.
    auto connection = IpcConnection::create({path_, testInterface(), false, onWorker});
    connection->resume();
    auto promise = std::make_shared<std::promise<QString>>();
    connection->call(
        "echo:", {"still served"}, [promise](const QJsonValue& v) { promise->set_value(v.toString()); },
        [promise](const IpcError&) { promise->set_value("error"); });
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), "still served");

    EXPECT_TRUE(silent.closedWithin(5s));
    EXPECT_TRUE(partial.closedWithin(5s));
    // The clock was started before either client connected, so a server that waits the full frame
    // time cannot come out below 400 ms here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    connection->invalidate();
}

TEST_F(IpcLimitsTest, aClientThatDoesNotTakeItsReplyIsDroppedAfterTheFrameTime)
{
    // Time enough for the 8 MiB request itself to arrive on a busy machine; the reply is what stalls.
    start(IpcLimits{64, 16, 3s});
    RawClient client(path_);
    ASSERT_TRUE(client.greeted);
    // A reply far larger than the socket holds, never read.
    const QJsonObject request{{"id", 1}, {"method", "echo:"}, {"args", QJsonArray{QString(8 << 20, u'x')}}};
    const QByteArray bytes = IpcFraming::encode(request);
    // The socket blocks, so the full count comes back only once all bytes are taken, and for more
    // than 8 MiB that normally needs the server to be reading already.
    ASSERT_EQ(::send(client.fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL), bytes.size());
    // Decoding and encoding 8 MiB of JSON under the sanitizers takes seconds on a busy machine; the bound
    // only ends a failing wait.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (delegate_.invalidated == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(delegate_.invalidated, 1);
}

// Serves on a socket of its own with room for one connection thread only, three clients one after another.
TEST_CHILD(serveWithOneConnectionThread)
{
    char folder[] = "/tmp/tarnwick-ipc-XXXXXX";
    if (!::mkdtemp(folder))
        return std::string("no folder");
    const QString path = QString::fromLocal8Bit(folder) + "/threads.sock";
    auto listener = IpcListener::bindPath(path, 0600);
    if (!listener)
        return std::string("no listener");
    TestDelegate delegate;
    (*listener)->setDelegate(&delegate);
    // Room for one connection thread beside what the listener runs from its start (its accept thread, the
    // closers of handed descriptors) and whatever else the build adds.
    (*listener)->resume();
    // Linux lists each thread of the process as one directory here, so the number of entries is
    // the number of threads.
    const auto tasks = [] {
        return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    const qsizetype running = tasks();
    // Linux counts threads against this limit for the whole uid. With 3 running the limit becomes
    // 4: the first client's thread is the fourth, and one for the second client would be the fifth
    // and cannot start. The count is taken after resume(), so that the listener's own threads are
    // part of it.
    const rlimit limit{rlim_t(running + 1), rlim_t(running + 1)};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
        return std::string("no limit");
    std::string outcome;
    {
        auto first = std::make_unique<RawClient>(path);
        RawClient second(path);  // no thread left for it
        outcome += first->greeted ? "first served, " : "first unserved, ";
        outcome += second.greeted ? "second served, " : "second unserved, ";
        outcome += second.closedWithin(1s) ? "second closed, " : "second open, ";
        first.reset();  // its thread ends and frees its place
        // Wait (bounded) until it has.
        for (int i = 0; i < 500 && tasks() > running; ++i)
            std::this_thread::sleep_for(10ms);
        RawClient third(path);
        outcome += third.greeted ? "third served" : "third unserved";
    }
    // Ended by hand while the delegate still exists, since the delegate was declared later and
    // would be destroyed first on return. The socket file must be gone before rmdir, which removes
    // only an empty folder.
    listener->reset();
    ::unlink(QFile::encodeName(path).constData());
    ::rmdir(folder);
    return outcome;
}

TEST(IpcThreads, aConnectionWithoutAThreadIsClosedAndTheRestAreServed)
{
    if (!tarnwick::test::isRoot())
        GTEST_SKIP() << "needs root to run as a uid of its own with a task limit";
    // A uid nobody else uses, so the task limit counts only this child: what it runs from the listener's
    // start, and one connection thread.
    const unsigned uid = 3000000 + unsigned(::getpid() % 100000);
    // Dropping root matters beyond the private uid: the kernel does not hold root to the task
    // limit, so the second client would get its thread after all.
    const auto result = tarnwick::test::runAsUnprivileged("serveWithOneConnectionThread", {}, uid, uid);
    ASSERT_TRUE(result.ran);
    EXPECT_EQ(result.output, "first served, second unserved, second closed, third served");
}

TEST(IpcReplyText, isCutAtACharacterBoundaryToItsJsonShare)
{
    const QString pair = QString::fromUtf8("\xf0\x9f\x98\x80");  // one character, two UTF-16 units
    // The two subtracted bytes are the string's quotes, and the rest is divided by what one
    // character costs in JSON. In the last row "a" takes one byte more and each pair four: a limit
    // of 100 would leave (100 - 3) / 4 = 24 pairs, or 1 + 48 = 49 UTF-16 units.
    const struct {
        QString text;
        qsizetype expectedLength;
    } cases[] = {
        {"short text", 10},
        {QString(kIpcMaxReplyTextBytes - 2, u'a'), kIpcMaxReplyTextBytes - 2},
        {QString(kIpcMaxReplyTextBytes - 1, u'a'), kIpcMaxReplyTextBytes - 2},
        {QString(500, QChar(0x01)), (kIpcMaxReplyTextBytes - 2) / 6},  // each escaped as six bytes
        {QString(500, u'"'), (kIpcMaxReplyTextBytes - 2) / 2},
        {QString(500, QChar(0x00e9)), (kIpcMaxReplyTextBytes - 2) / 2},
        {"a" + pair.repeated(100), 1 + 2 * ((kIpcMaxReplyTextBytes - 3) / 4)},  // never half a pair
    };
    for (const auto& c : cases) {
        const QString cut = ipcBoundedReplyText(c.text);
        EXPECT_EQ(cut.size(), c.expectedLength) << c.text.left(10).toStdString();
        EXPECT_TRUE(c.text.startsWith(cut));
        const QByteArray json = QJsonDocument(QJsonArray{cut}).toJson(QJsonDocument::Compact);
        // Taking off the array's two brackets leaves the string with its quotes, so the quotes
        // count towards both the computed size and the limit.
        EXPECT_EQ(json.size() - 2, ipcJsonStringBytes(cut));
        EXPECT_LE(json.size() - 2, kIpcMaxReplyTextBytes);
    }
}

TEST(IpcPeerCheck, readsTheStartTimeAfterANameWithParentheses)
{
    QTemporaryDir proc;
    QDir().mkpath(proc.path() + "/42");
    QFile stat(proc.path() + "/42/stat");
    ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
    // The name itself contains ") 1 2 3", so fields can be counted only from the last parenthesis.
    // From the S after it, the start time is the 20th item; counting from the first parenthesis
    // would be three items off and give 0.
    stat.write("42 (evil) 1 2 3) S 1 42 42 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 1 0 987654 12345 100\n");
    stat.close();
    EXPECT_EQ(processStartTime(42, proc.path()), 987654ull);
    // A process without a directory yields no value, which keeps it apart from a start time of 0.
    EXPECT_FALSE(processStartTime(43, proc.path()));
}

TEST(IpcFraming, refusesBodiesThatAreNotOneUtf8JsonObject)
{
    EXPECT_TRUE(IpcFraming::decodeBody("{\"a\":1}"));
    // 0xc3 opens a two-byte sequence, but 0x28 cannot continue one, so the body fails as text
    // before its JSON matters.
    EXPECT_EQ(IpcFraming::decodeBody("{\"a\":\"\xc3\x28\"}").error(), IpcFraming::FrameError::BadUtf8);
    EXPECT_EQ(IpcFraming::decodeBody("{\"a\":").error(), IpcFraming::FrameError::BadJson);
    // A lone string is valid JSON, yet refused because a body has to be an object.
    EXPECT_EQ(IpcFraming::decodeBody("\"text\"").error(), IpcFraming::FrameError::BadJson);
    const QByteArray frame = IpcFraming::encode(QJsonObject{{"k", "v"}});
    // The prefix is the body's length in four big-endian bytes, not counting itself: {"k":"v"} has
    // nine characters.
    EXPECT_EQ(frame.left(4), QByteArray("\x00\x00\x00\x09", 4));
    EXPECT_EQ(frame.mid(4), "{\"k\":\"v\"}");
}

}  // namespace
