#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <expected>

namespace tarnwick {

// The distribution's packages as the package manager reports them. Package ids are PackageKit's
// "name;version;arch;data".
class SystemPackages {
public:
    struct Error {
        enum class Kind {
            unavailable,     // no package manager answers
            neededByOthers,  // installed packages depend on it
            essential,       // the package manager refuses to remove it: it is part of the system
            failed,          // anything else; `detail` says what
        };
        Kind kind = Kind::failed;
        QString detail;
        QStringList dependents;  // names of the packages that need it
    };

    // An installed package that owns some of the files asked about.
    struct Owner {
        QString id;
        QStringList owned;  // of the files asked about, those it owns
        QStringList files;  // every file it put on the system
        bool operator==(const Owner&) const = default;
    };

    virtual ~SystemPackages() = default;
    // The installed packages that own the files; files no package owns are in none of them.
    virtual std::expected<QList<Owner>, Error> owners(const QStringList& files) const = 0;
    // The files an installed package put on the system.
    virtual std::expected<QStringList, Error> files(const QString& packageId) const = 0;
    // The installed packages that need this one.
    virtual std::expected<QStringList, Error> requiredBy(const QString& packageId) const = 0;
    // Removes the package alone: never its dependents, never packages installed along with it. With
    // `simulate`, only asks whether that would go through.
    virtual std::expected<void, Error> remove(const QString& packageId, bool simulate) const = 0;

    // The package's name: the id's first field.
    static QString nameOf(const QString& packageId) { return packageId.section(u';', 0, 0); }
};

// PackageKit on the system bus (org.freedesktop.PackageKit). Removal is authorised by PackageKit's own
// polkit check. Every call blocks its thread until the transaction finishes or its time-out passes, so
// it is made off the GUI thread.
class PackageKitClient final : public SystemPackages {
public:
    struct Options {
        QString busAddress;  // empty: the system bus
        std::chrono::milliseconds queryTimeout{60'000};
        std::chrono::milliseconds removeTimeout{15 * 60'000};
    };
    PackageKitClient();
    explicit PackageKitClient(Options options);

    std::expected<QList<Owner>, Error> owners(const QStringList& files) const override;
    std::expected<QStringList, Error> files(const QString& packageId) const override;
    std::expected<QStringList, Error> requiredBy(const QString& packageId) const override;
    std::expected<void, Error> remove(const QString& packageId, bool simulate) const override;

    static const PackageKitClient& system();

private:
    Options options_;
};

// Packages held in tables, for tests; removal answers with the error set for a package.
class FakeSystemPackages final : public SystemPackages {
public:
    QHash<QString, QString> ownerOf;           // file -> package id
    QHash<QString, QStringList> filesOf;       // package id -> files
    QHash<QString, QStringList> dependentsOf;  // package id -> names
    QHash<QString, Error> removalError;        // package id -> what removal says
    bool available = true;
    mutable QStringList removed;  // ids, in order
    mutable QStringList simulated;

    std::expected<QList<Owner>, Error> owners(const QStringList& files) const override
    {
        if (!available)
            return std::unexpected(Error{Error::Kind::unavailable, {}, {}});
        QList<Owner> out;
        for (const QString& file : files) {
            if (!ownerOf.contains(file))
                continue;
            const QString id = ownerOf.value(file);
            auto it = std::find_if(out.begin(), out.end(), [&](const Owner& o) { return o.id == id; });
            if (it == out.end())
                it = out.insert(out.end(), Owner{id, {}, filesOf.value(id)});
            it->owned << file;
        }
        return out;
    }
    std::expected<QStringList, Error> files(const QString& packageId) const override
    {
        if (!available)
            return std::unexpected(Error{Error::Kind::unavailable, {}, {}});
        return filesOf.value(packageId);
    }
    std::expected<QStringList, Error> requiredBy(const QString& packageId) const override
    {
        if (!available)
            return std::unexpected(Error{Error::Kind::unavailable, {}, {}});
        return dependentsOf.value(packageId);
    }
    std::expected<void, Error> remove(const QString& packageId, bool simulate) const override
    {
        if (!available)
            return std::unexpected(Error{Error::Kind::unavailable, {}, {}});
        if (removalError.contains(packageId))
            return std::unexpected(removalError.value(packageId));
        (simulate ? simulated : removed) << packageId;
        return {};
    }
};

}  // namespace tarnwick
