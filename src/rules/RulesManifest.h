#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <expected>
#include <optional>

namespace tarnwick {

// The signed manifest that names the current rule file on the vendor's web host.
struct RulesManifest {
    struct FileEntry {
        QString name;    // one plain URL segment below the rules base URL
        QString sha256;  // 64 lowercase hex digits
        qint64 size = 0;
        bool operator==(const FileEntry&) const = default;
    };
    struct Files {
        FileEntry rules;
        bool operator==(const Files&) const = default;
    };

    QString version{};
    std::optional<QString> minClient{};
    std::optional<QString> minHelperVersion{};
    qint64 rollout = 0;
    std::optional<QStringList> regions{};
    Files files{};
    QString sig{};

    // Members not named here are ignored; the description of a failure names the key.
    static std::expected<RulesManifest, QString> decode(const QByteArray& json);

    // A file name is used only as one plain path segment: no "/", "\", ".", "..", empty or control text.
    static bool isPlainFileName(const QString& name);

    bool operator==(const RulesManifest&) const = default;
};

}  // namespace tarnwick
