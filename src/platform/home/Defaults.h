#pragma once
#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

class QSettings;

namespace tarnwick {

// The per-user preferences store. Typed getters convert like the classic user-defaults API: a missing
// value reads as false / 0 / nothing, numbers and numeric strings convert to each other, and a value
// of an unrelated type reads as missing. Counts and sizes are stricter: integer() takes only a value that
// is a whole 64-bit integer as it stands.
class Defaults {
public:
    virtual ~Defaults() = default;

    virtual QVariant object(const QString& key) const = 0;  // invalid when absent
    virtual void set(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
    bool contains(const QString& key) const { return object(key).isValid(); }

    // A non-zero number, or a text starting with y, t or a non-zero number; false for anything else.
    bool boolValue(const QString& key) const;
    // A stored number or a text of digits whose value is a whole number within 64 bits, a flag as 1 or 0;
    // 0 for anything else (no value, other text, a fraction, NaN, an infinity, a number beyond the range).
    qint64 integer(const QString& key) const;
    // A stored number, or the number a text starts with; 0 for anything else.
    double doubleValue(const QString& key) const;
    // A text as stored, a flag as "1" or "0", a number in decimal; none for other kinds.
    std::optional<QString> string(const QString& key) const;
    // None unless the value is a list of texts only.
    std::optional<QStringList> stringArray(const QString& key) const;
    std::optional<QByteArray> data(const QString& key) const;
    std::optional<QDateTime> date(const QString& key) const;

    // The QSettings-backed store of the signed-in user (~/.config/Tarnwick/Tarnwick.conf).
    static Defaults& standard();
};

// Backed by an INI file through QSettings. The file is opened only when it is a regular file of at most
// maxFileBytes that reads as settings; anything else in its place (a FIFO, a device, a huge or unreadable
// file, one that is no INI text) is moved aside unopened under a dated name, and the store starts on
// defaults. When it cannot even be moved, the store keeps this session's values in memory only.
class SettingsDefaults final : public Defaults {
public:
    static constexpr qint64 maxFileBytes = 1 << 20;

    explicit SettingsDefaults(const QString& filePath);
    ~SettingsDefaults() override;
    QVariant object(const QString& key) const override;
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    // Writes pending changes to the file now.
    void sync();

    // What became of the file at opening, for the operation log; none when it was read as it stood.
    std::optional<QString> openingNote() const;

    // The store of Defaults::standard().
    static SettingsDefaults& standardStore();

private:
    // The file can be read or written by QSettings without blocking or reading without bound; else it
    // is moved aside first and the store goes on from what it holds.
    bool fileUsable();
    void setFileAside(const QString& reason);

    mutable QMutex mutex_;
    QString filePath_;
    std::unique_ptr<QSettings> settings_;
    QHash<QString, QVariant> memoryOnly_;  // when settings_ is none
    std::optional<QString> note_;
};

// In-memory store for tests.
class MemoryDefaults final : public Defaults {
public:
    QVariant object(const QString& key) const override;
    void set(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;

private:
    mutable QMutex mutex_;
    QHash<QString, QVariant> values_;
};

}  // namespace tarnwick
