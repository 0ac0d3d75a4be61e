#pragma once
#include <QList>
#include <QMutex>
#include <QStringList>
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

    // Starts the bundle's "CFBundleExecutable" from Contents/MacOS, detached, with an argument vector and
    // no shell; false when the bundle names none or it is not a regular file.
    bool openApplication(const QString& bundlePath, const QStringList& arguments = {});
    // Shows the item selected in the file manager, else opens the folder that holds it.
    bool revealInFileManager(const QString& absolutePath);
    // Opens the Trash: the desktop's own Trash location (trash:///, where the file manager can restore
    // items) when a program of the desktop handles it, else the folder that holds the trashed files.
    // False when neither could be handed to the desktop.
    bool openTrash(const QString& trashFilesFolder);
    static inline const QUrl trashLocation{QStringLiteral("trash:///")};
    // Whether a program of the desktop opens `trashLocation`; asked anew each time.
    virtual bool trashLocationHandled() = 0;
    // A valid http or https link with a host.
    static bool isWebLink(const QUrl& url);
    // Whether `openUrl` hands the link to the desktop at all.
    static bool accepts(const QUrl& url) { return isWebLink(url) || isSupportMailLink(url); }
    // "mailto:" and exactly the compiled-in support address, nothing added (no recipients, no body).
    static bool isSupportMailLink(const QUrl& url);
    // "mailto:" and the compiled-in support address.
    static QUrl supportMailLink();
    static Launcher& system();

protected:
    virtual bool open(const QUrl& url) = 0;
    virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;
    // org.freedesktop.FileManager1.ShowItems; false when no file manager answers.
    virtual bool showItems(const QList<QUrl>& items) = 0;
    virtual bool openTrashLocation() = 0;
};

// Opens files, folders and addresses with the desktop's own choice of program, through gio.
class DesktopLauncher final : public Launcher {
public:
    struct Options {
        QString gio = QStringLiteral("/usr/bin/gio");  // GLib's tool, which asks the desktop's own settings
        QStringList environment;                      // the tool's; empty: taken from this process
    };
    DesktopLauncher() = default;
    explicit DesktopLauncher(Options options) : options_(std::move(options)) {}

    // A handler of the trash scheme, or GVfs serving the location and a handler of folders to show it.
    bool trashLocationHandled() override;

protected:
    bool open(const QUrl& url) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
    bool showItems(const QList<QUrl>& items) override;
    bool openTrashLocation() override;

private:
    QStringList toolEnvironment() const;
    bool hasDefaultApplication(const QString& contentType) const;
    Options options_;
};

// Records what would have been opened.
class FakeLauncher final : public Launcher {
public:
    QList<QUrl> opened() const;
    QList<QStringList> started() const;  // program first, then its arguments
    QList<QList<QUrl>> shown() const;
    bool succeeds = true;
    bool fileManagerAnswers = true;
    bool handlesTrashLocation = false;  // opening it records `trashLocation` among `opened()`
    bool trashLocationHandled() override { return handlesTrashLocation; }

protected:
    bool open(const QUrl& url) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
    bool showItems(const QList<QUrl>& items) override;
    bool openTrashLocation() override { return open(trashLocation); }

private:
    mutable QMutex mutex_;
    QList<QUrl> opened_;
    QList<QStringList> started_;
    QList<QList<QUrl>> shown_;
};

}  // namespace tarnwick
