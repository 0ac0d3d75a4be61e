#pragma once
#include <QList>
#include <QMutex>
#include <QString>
#include <QUrl>

namespace tarnwick {

// Hands links and files to the desktop. Only web links, the compiled-in support mail address and files
// named by us get through; any other scheme ("javascript:", "file:" from a document, custom handlers)
// is refused.
class Launcher {
public:
    virtual ~Launcher() = default;

    // Opens an http or https link with the user's browser, or the support mail link with the mail
    // program; false when refused or not opened.
    bool openUrl(const QUrl& url);
    // Opens a local file or folder by its absolute path with its default application.
    bool openFile(const QString& absolutePath);

    static bool isWebLink(const QUrl& url);
    // "mailto:" and exactly the compiled-in support address, nothing added (no recipients, no body).
    static bool isSupportMailLink(const QUrl& url);
    static QUrl supportMailLink();
    static Launcher& system();

protected:
    virtual bool open(const QUrl& url) = 0;
};

class DesktopLauncher final : public Launcher {
protected:
    bool open(const QUrl& url) override;
};

// Records what would have been opened.
class FakeLauncher final : public Launcher {
public:
    QList<QUrl> opened() const;
    bool succeeds = true;

protected:
    bool open(const QUrl& url) override;

private:
    mutable QMutex mutex_;
    QList<QUrl> opened_;
};

}  // namespace tarnwick
