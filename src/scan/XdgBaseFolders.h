#pragma once
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace tarnwick {

// The XDG base folders of a home (its cache folder, ~/.config, ~/.local/share, ~/.local/state) whose own
// entry is a link: each is resolved once, by the rules of the user's document folders on other disks
// (UserDirs::walkRoot), and either followed to its target or not followed at all. Links below them are
// never followed.
class XdgBaseFolders {
public:
    XdgBaseFolders() = default;
    // `home` as the scan uses it (links on the way to it resolved).
    static XdgBaseFolders of(const QString& home);

    // `path` with a followed base folder at its start replaced by the folder it leads to.
    QString followed(const QString& path) const;
    // The base folder, in its "~/" form, of a path that runs through one that is not followed.
    std::optional<QString> unfollowed(const QString& path) const;
    // Each followed folder's target with its base folder's "~/" form.
    const QList<std::pair<QString, QString>>& targets() const { return targets_; }

private:
    struct Base {
        QString path;   // below the home
        QString tilde;  // "~/.cache" and so on
        std::optional<QString> target;  // none: not followed
    };
    QList<Base> linked_;
    QList<std::pair<QString, QString>> targets_;
};

}  // namespace tarnwick
