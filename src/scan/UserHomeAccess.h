#pragma once

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tarnwick {

class Defaults;
class MountInfo;

// The windows the store edition shows to get the home folder; the real one is
// a folder dialog, tests use a scripted one. Texts are given as keys of the
// UI-language store.
class HomeFolderChooser {
public:
    virtual ~HomeFolderChooser() = default;
    // Folders only, single selection, starting in startFolder, shown modally
    // after activating the application; none when the user does not confirm.
    virtual std::optional<QString> chooseFolder(const QString& startFolder, const QString& messageKey,
                                                const QString& promptKey) = 0;
    // A modal warning that the chosen folder is not the home folder.
    virtual void showMismatch(const QString& messageKey) = 0;
};

// Store-edition access to the user's home folder: asked for once, kept across
// launches as a bookmark in the defaults, and only ever the account's own home.
class UserHomeAccess {
public:
    using ExpectedHome = std::function<std::optional<QString>()>;

    UserHomeAccess(Defaults& defaults, ExpectedHome expectedHome, QString bookmarkKey,
                   std::shared_ptr<const MountInfo> mounts = nullptr);
    ~UserHomeAccess();
    UserHomeAccess(const UserHomeAccess&) = delete;
    UserHomeAccess& operator=(const UserHomeAccess&) = delete;

    // Standard defaults, defaultExpectedHome and "mas.userHome.bookmark".
    static UserHomeAccess& shared();

    // The GUI installs the real chooser; without one, authorize() shows nothing.
    void setChooser(std::shared_ptr<HomeFolderChooser> chooser);

    // GUI thread. The home the scan may use, asking the user when nothing is
    // stored; none when declined or another folder was chosen.
    std::optional<QString> authorize();
    // Any thread. The home in use, or the stored bookmark's folder.
    std::optional<QString> resolveStoredHome();

    // The account's home from the user database, standardised.
    static std::optional<QString> defaultExpectedHome();
    // Whether `path` is the expected home, both standardised; false when none is expected.
    bool matchesExpectedHome(const QString& path) const;
    // Stores a bookmark of `path`; nothing is stored when it cannot be made.
    void saveBookmark(const QString& path);
    // The home in use from now on; access to the previous one ends.
    void setCurrentHome(const QString& path, bool accessing);

    const QString& bookmarkKey() const { return bookmarkKey_; }

private:
    Defaults& defaults_;
    ExpectedHome expectedHome_;
    QString bookmarkKey_;
    std::shared_ptr<const MountInfo> mounts_;  // none: the system's, read when needed
    std::shared_ptr<HomeFolderChooser> chooser_;

    QMutex lock_;  // guards the two fields below
    std::optional<QString> currentHome_;
    std::optional<QString> accessingHome_;
};

}  // namespace tarnwick
