// PackageKit's transaction signals as the client takes them: each input line is one signal, sent over a real
// D-Bus connection (a peer connection inside this process, so the arguments arrive demarshalled as a daemon's
// would) and taken by the reply, which is then asked for the owners of the files it reported. A line's first
// character names the signal (P Package, S Packages, F Files, E ErrorCode, X Finished, W Packages of another
// type); tab-separated fields follow, list items separated by 0x1F and a package of "Packages" by 0x1E. A field
// meant as a number that is none is sent as text, as a confused or hostile daemon might.
#include "FuzzSupport.h"
#include "uninstaller/PackageKitReply.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServer>
#include <QDeadlineTimer>
#include <QSet>

#include <cstdlib>
#include <memory>

using namespace tarnwick;

struct FuzzPackage {
    uint info = 0;
    QString id, summary;
};
Q_DECLARE_METATYPE(FuzzPackage)

QDBusArgument& operator<<(QDBusArgument& argument, const FuzzPackage& package)
{
    argument.beginStructure();
    argument << package.info << package.id << package.summary;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, FuzzPackage& package)
{
    argument.beginStructure();
    argument >> package.info >> package.id >> package.summary;
    argument.endStructure();
    return argument;
}

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/PackageKit/1_fuzz");
const QString kInterface = QStringLiteral("org.freedesktop.PackageKit.Transaction");

class Receiver : public QObject {
    Q_OBJECT
public:
    PackageKitReply reply;
    bool ended = false;
public slots:
    void onSignal(const QDBusMessage& message) { reply.take(message); }
    void onEnd(const QDBusMessage&) { ended = true; }
};

// A server and a client connected to it, made once.
struct Wire {
    std::unique_ptr<QDBusServer> server;
    QDBusConnection sender{QString()};
    QDBusConnection client{QString()};
    Receiver receiver;
};

Wire& wire()
{
    static Wire* made = [] {
        static int argc = 1;
        static char name[] = "fuzz_packagekit_reply";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        qDBusRegisterMetaType<FuzzPackage>();
        qDBusRegisterMetaType<QList<FuzzPackage>>();
        auto* w = new Wire;
        w->server = std::make_unique<QDBusServer>(QStringLiteral("unix:dir=") + fuzz::scratchFolder());
        w->server->setAnonymousAuthenticationAllowed(true);
        QObject::connect(w->server.get(), &QDBusServer::newConnection,
                         [w](const QDBusConnection& connection) { w->sender = connection; });
        w->client = QDBusConnection::connectToPeer(w->server->address(), QStringLiteral("fuzz-client"));
        for (const char* member : {"Package", "Packages", "Files", "ErrorCode", "Finished"})
            w->client.connect(QString(), kPath, kInterface, QLatin1String(member), &w->receiver,
                              SLOT(onSignal(QDBusMessage)));
        w->client.connect(QString(), kPath, kInterface, QStringLiteral("End"), &w->receiver, SLOT(onEnd(QDBusMessage)));
        const QDeadlineTimer deadline(10000);
        while (!w->sender.isConnected() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!w->client.isConnected() || !w->sender.isConnected())
            std::abort();
        return w;
    }();
    return *made;
}

QVariant number(const QString& field)
{
    bool ok = false;
    const uint value = field.toUInt(&ok);
    return ok ? QVariant(value) : QVariant(field);
}

QDBusMessage signalOf(const QString& line)
{
    const QChar kind = line.isEmpty() ? QChar() : line[0];
    const QStringList fields = line.mid(1).split(u'\t');
    const auto field = [&](qsizetype i) { return fields.value(i); };
    const auto list = [&](qsizetype i) { return field(i).split(QChar(0x1F), Qt::SkipEmptyParts); };
    QString member;
    QVariantList arguments;
    switch (kind.unicode()) {
    case u'P':
        member = QStringLiteral("Package");
        arguments = {number(field(0)), field(1), field(2)};
        break;
    case u'S': {
        member = QStringLiteral("Packages");
        QList<FuzzPackage> packages;
        for (const QString& each : field(0).split(QChar(0x1E), Qt::SkipEmptyParts)) {
            const QStringList parts = each.split(QChar(0x1F));
            packages.append({parts.value(0).toUInt(), parts.value(1), parts.value(2)});
        }
        arguments = {QVariant::fromValue(packages)};
        break;
    }
    case u'W':
        member = QStringLiteral("Packages");
        arguments = {list(0)};
        break;
    case u'F':
        member = QStringLiteral("Files");
        arguments = {field(0), list(1)};
        break;
    case u'E':
        member = QStringLiteral("ErrorCode");
        arguments = {number(field(0)), field(1)};
        break;
    case u'X':
        member = QStringLiteral("Finished");
        arguments = {number(field(0)), number(field(1))};
        break;
    default: return {};
    }
    QDBusMessage message = QDBusMessage::createSignal(kPath, kInterface, member);
    message.setArguments(arguments);
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Wire& w = wire();
    w.receiver.reply = {};
    w.receiver.ended = false;
    const QString text = QString::fromUtf8(fuzz::bytes(data, size));
    int sent = 0;
    for (const QString& line : text.split(u'\n')) {
        const QDBusMessage message = signalOf(line);
        if (message.type() == QDBusMessage::SignalMessage && w.sender.send(message))
            ++sent;
        if (sent >= 2000)
            break;
    }
    w.sender.send(QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("End")));
    const QDeadlineTimer deadline(20000);
    while (!w.receiver.ended && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!w.receiver.ended)
        std::abort();

    const PackageKitReply& reply = w.receiver.reply;
    if (QSet<QString>(reply.packages.begin(), reply.packages.end()).size() != reply.packages.size() ||
        reply.packages.contains(QString()))
        std::abort();
    if (reply.error && reply.error->second.size() > 4096)
        std::abort();
    // Every file some package reported, asked for: each goes to one owner at most, and only files asked for.
    QStringList wanted;
    for (const QStringList& files : reply.files)
        wanted += files.mid(0, 64);
    const QSet<QString> asked(wanted.begin(), wanted.end());
    QSet<QString> owned;
    for (const SystemPackages::Owner& owner : reply.owners(reply.files.keys(), wanted))
        for (const QString& file : owner.owned) {
            if (!asked.contains(file) || owned.contains(file))
                std::abort();
            owned.insert(file);
        }
    return 0;
}

#include "packagekit_reply.moc"
