#include "support/LoopbackHttpsServer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

namespace tarnwick::test {
namespace {

const char* const kServerScript = R"PY(
import base64, http.server, json, os, socketserver, ssl, sys, threading, time
root, cert, key = sys.argv[1:4]
files = os.path.join(root, "files")
received_lock = threading.Lock()

def record(method, path, headers, body):
    line = json.dumps({"method": method, "path": path, "headers": [[k, v] for k, v in headers.items()],
                       "body": base64.b64encode(body).decode("ascii")})
    with received_lock, open(os.path.join(root, "received.log"), "a") as log:
        log.write(line + "\n")

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        path = self.path.split("?")[0]
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.headers.get("User-Agent", "") + " " + path + "\n")
        record("GET", path, self.headers, b"")
        local = os.path.join(files, path.lstrip("/"))
        if os.path.exists(local + ".delay"):
            time.sleep(float(open(local + ".delay").read()))
        if os.path.exists(local + ".endless"):
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            try:
                while True:
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                return
        status = 200
        body = b""
        if os.path.exists(local + ".location"):
            self.send_response(302)
            self.send_header("Location", open(local + ".location").read())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.exists(local + ".status"):
            status = int(open(local + ".status").read())
            body = b"status"
        elif os.path.isfile(local):
            body = open(local, "rb").read()
        else:
            status = 404
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 304:
            self.wfile.write(body)

    def do_POST(self):
        path = self.path.split("?")[0]
        body = self.rfile.read(int(self.headers.get("Content-Length", "0") or "0"))
        record("POST", path, self.headers, body)
        local = os.path.join(files, path.lstrip("/"))
        if os.path.exists(local + ".never"):
            while True:
                time.sleep(60)
        if os.path.exists(local + ".delay"):
            time.sleep(float(open(local + ".delay").read()))
        status = 204
        if os.path.exists(local + ".status"):
            status = int(open(local + ".status").read())
        answer = b"" if status == 204 else b"ok"
        self.send_response(status)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

LoopbackHttpsServer::LoopbackHttpsServer()
{
    const QString root = dir_.path();
    QDir().mkpath(root + "/files");
    const QString cert = root + "/cert.pem";
    const QString key = root + "/key.pem";
    QProcess openssl;
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                              "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=critical,CA:TRUE"});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0) {
        error_ = "openssl failed: " + QString::fromLocal8Bit(openssl.readAllStandardError());
        return;
    }
    QFile certFile(cert);
    certFile.open(QIODevice::ReadOnly);
    certificate_ = certFile.readAll();

    QFile script(root + "/server.py");
    script.open(QIODevice::WriteOnly);
    script.write(kServerScript);
    script.close();

    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.start("python3", {script.fileName(), root, cert, key});
    if (!process_.waitForStarted(10000) || !process_.waitForReadyRead(20000)) {
        error_ = "server did not start: " + QString::fromLocal8Bit(process_.readAllStandardError());
        return;
    }
    port_ = static_cast<quint16>(process_.readLine().trimmed().toUInt());
    if (port_ == 0)
        error_ = "server printed no port";
}

LoopbackHttpsServer::~LoopbackHttpsServer()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QUrl LoopbackHttpsServer::baseURL() const
{
    return QUrl(QStringLiteral("https://127.0.0.1:%1").arg(port_));
}

QSslConfiguration LoopbackHttpsServer::clientConfiguration() const
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.addCaCertificates(QSslCertificate::fromData(certificate_, QSsl::Pem));
    return configuration;
}

QString LoopbackHttpsServer::filePath(const QString& urlPath) const
{
    const QString path = dir_.path() + "/files" + urlPath;
    QDir().mkpath(QFileInfo(path).path());
    return path;
}

static void writeText(const QString& path, const QByteArray& data)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(data);
}

void LoopbackHttpsServer::serve(const QString& path, const QByteArray& body)
{
    QFile::remove(filePath(path) + ".status");
    QFile::remove(filePath(path) + ".endless");
    writeText(filePath(path), body);
}

void LoopbackHttpsServer::serveStatus(const QString& path, int status)
{
    writeText(filePath(path) + ".status", QByteArray::number(status));
}

void LoopbackHttpsServer::serveRedirect(const QString& path, const QString& location)
{
    writeText(filePath(path) + ".location", location.toUtf8());
}

void LoopbackHttpsServer::serveEndless(const QString& path)
{
    writeText(filePath(path) + ".endless", "1");
}

void LoopbackHttpsServer::delay(const QString& path, double seconds)
{
    writeText(filePath(path) + ".delay", QByteArray::number(seconds));
}

QStringList LoopbackHttpsServer::requests() const
{
    QFile log(dir_.path() + "/requests.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

}  // namespace tarnwick::test

namespace tarnwick::test {

void LoopbackHttpsServer::neverAnswer(const QString& path)
{
    writeText(filePath(path) + ".never", "1");
}

QList<LoopbackHttpsServer::Request> LoopbackHttpsServer::received() const
{
    QFile log(dir_.path() + "/received.log");
    if (!log.open(QIODevice::ReadOnly))
        return {};
    QList<Request> requests;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.isEmpty())
            continue;
        Request request;
        request.method = object.value("method").toString();
        request.path = object.value("path").toString();
        for (const QJsonValue& header : object.value("headers").toArray())
            request.headers.insert(header[0].toString().toLower(), header[1].toString());
        request.body = QByteArray::fromBase64(object.value("body").toString().toLatin1());
        requests.append(request);
    }
    return requests;
}

QList<LoopbackHttpsServer::Request> LoopbackHttpsServer::received(const QString& path) const
{
    QList<Request> matching;
    for (const Request& request : received()) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

}  // namespace tarnwick::test
