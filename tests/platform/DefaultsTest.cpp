/*
 * Checks that the in-memory and the file-backed settings stores convert values alike, and that the
 * file-backed one survives an unusable settings file. checkConversions fills a store and reads
 * each value back in several types; the reopening test relies on the keys it leaves behind. The
 * remaining tests put a FIFO, a link, an oversized file or rubbish where the settings file
 * belongs, then look at the note, at the thing moved aside and at the fresh file. Stores are
 * reopened on the same path to prove that values came from disk.
 */
#include "platform/home/Defaults.h"
#include "support/FileFixtures.h"
#include "support/TempHome.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace tarnwick;

namespace {

// One stored value and what each reader must return for it. An asString of nullopt means the value
// has no string form, which differs from an empty string.
struct Conversion {
    const char* name;
    QVariant stored;
    bool asBool;
    qint64 asInteger;
    std::optional<QString> asString;
};

// Runs unchanged against both stores, so a difference between them shows up as a failure. The
// reopening test later reads k.zero, k.true, "k.junk string" and "one", so these keys must stay
// set.
void checkConversions(Defaults& defaults)
{
    // The readers follow different rules for the same value: 2.75 is true as a bool but 0 as an
    // integer, since a fraction is not cut down to 2. "YES" is true yet has no digits and gives 0,
    // while "17" gives 17.
    const std::vector<Conversion> cases = {
        {"absent", QVariant(), false, 0, std::nullopt},
        {"true", QVariant(true), true, 1, QString("1")},
        {"false", QVariant(false), false, 0, QString("0")},
        {"int", QVariant(qint64(42)), true, 42, QString("42")},
        {"zero", QVariant(0), false, 0, QString("0")},
        {"double", QVariant(2.75), true, 0, QString("2.75")},
        {"yes string", QVariant(QString("YES")), true, 0, QString("YES")},
        {"numeric string", QVariant(QString("17")), true, 17, QString("17")},
        {"junk string", QVariant(QString("abc")), false, 0, QString("abc")},
        {"list", QVariant(QStringList{"a"}), false, 0, std::nullopt},
        {"data", QVariant(QByteArray("\x01\x02")), false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const QString key = QString("k.") + c.name;
        // An invalid QVariant stands for a key that was not set, so the readers meet a missing
        // key.
        if (c.stored.isValid())
            defaults.set(key, c.stored);
        EXPECT_EQ(defaults.boolValue(key), c.asBool) << c.name;
        EXPECT_EQ(defaults.integer(key), c.asInteger) << c.name;
        EXPECT_EQ(defaults.string(key), c.asString) << c.name;
    }

    // A count or a size is a whole 64-bit value as it stands; anything else reads as 0.
    const struct {
        const char* name;
        QVariant stored;
        qint64 asInteger;
    } numbers[] = {
        {"negative", QVariant(-7), -7},
        {"largest", QVariant(std::numeric_limits<qint64>::max()), std::numeric_limits<qint64>::max()},
        {"smallest", QVariant(std::numeric_limits<qint64>::min()), std::numeric_limits<qint64>::min()},
        {"unsigned in range", QVariant(qulonglong(5'000'000'000)), 5'000'000'000},
        {"unsigned beyond", QVariant(std::numeric_limits<qulonglong>::max()), 0},
        {"whole double", QVariant(5e9), 5'000'000'000},
        {"whole float", QVariant(float(3)), 3},
        {"negative fraction", QVariant(-0.5), 0},
        {"2^63", QVariant(0x1p63), 0},
        {"-2^63", QVariant(-0x1p63), std::numeric_limits<qint64>::min()},
        {"beyond", QVariant(1e300), 0},
        {"NaN", QVariant(std::numeric_limits<double>::quiet_NaN()), 0},
        {"infinity", QVariant(std::numeric_limits<double>::infinity()), 0},
        {"minus infinity", QVariant(-std::numeric_limits<double>::infinity()), 0},
        {"digits around spaces", QVariant(QString(" 12 ")), 12},
        {"digits and a unit", QVariant(QString("12abc")), 0},
        {"fraction as text", QVariant(QString("2.5")), 0},
        {"date", QVariant(QDateTime::fromMSecsSinceEpoch(1700000000000)), 0},
    };
    // The limits are where a plain cast goes wrong. 2^63 is one more than the largest qint64 and
    // must give 0, while -2^63 is exactly the smallest and is kept. A test against the largest
    // qint64 converted to double would let 2^63 through, because that conversion rounds up to
    // 2^63.
    for (const auto& c : numbers) {
        const QString key = QString("n.") + c.name;
        defaults.set(key, c.stored);
        EXPECT_EQ(defaults.integer(key), c.asInteger) << c.name;
    }

    // In a text file a list of one item looks much like a single string, so this is the length at
    // which the list type is easily lost. It is read again after reopening.
    defaults.set("one", QStringList{"only"});
    EXPECT_EQ(defaults.stringArray("one"), QStringList{"only"});
    // A number is not wrapped into a list of one item.
    EXPECT_EQ(defaults.stringArray("k.int"), std::nullopt);
    EXPECT_EQ(defaults.data("k.data"), QByteArray("\x01\x02"));
    defaults.remove("k.int");
    EXPECT_FALSE(defaults.contains("k.int"));
}

}  // namespace

TEST(Defaults, MemoryStoreConvertsLikeUserDefaults)
{
    MemoryDefaults defaults;
    checkConversions(defaults);
}

TEST(Defaults, SettingsStoreConvertsAlikeAndKeepsTypesAcrossReopen)
{
    test::TempHome home;
    const QString file = home.path(".config/Tarnwick/Tarnwick.conf");
    {
        // The inner scope closes the store before the file is opened again, so what is read below
        // has been through the file.
        SettingsDefaults defaults(file);
        checkConversions(defaults);
        defaults.set("date", QDateTime::fromMSecsSinceEpoch(1700000000000));
    }
    SettingsDefaults reopened(file);
    // As text, a zero and a false are easily confused, so the stored type has to travel with the
    // value.
    EXPECT_EQ(reopened.object("k.zero").typeId(), QMetaType::Int);
    EXPECT_EQ(reopened.object("k.true").typeId(), QMetaType::Bool);
    EXPECT_EQ(reopened.stringArray("one"), QStringList{"only"});
    EXPECT_EQ(reopened.date("date")->toMSecsSinceEpoch(), 1700000000000);
    EXPECT_EQ(reopened.string("k.junk string"), QString("abc"));
}

// Whatever stands where the settings file should be, the store opens at once on defaults, moves that thing
// aside whole under a dated name and writes a fresh file of its own; a good file is read as it stands.
TEST(Defaults, ASettingsFileThatCannotBeUsedIsSetAsideAndTheStoreStartsOnDefaults)
{
    const struct {
        const char* name;
        // Puts the unusable thing at the given path.
        std::function<void(const QString&)> make;
        // Words that must appear in the store's opening note.
        const char* reason;
    } cases[] = {
        {"2 GB sparse file",
         [](const QString& path) {
             // The content is a valid settings file before it is stretched, so size alone is the
             // reason for refusal. The LL suffix matters: 2 << 30 does not fit a 32-bit int.
             test::writeFileAt(path, "[General]\nkept=1\n");
             ASSERT_EQ(::truncate(QFile::encodeName(path).constData(), 2LL << 30), 0);
         },
         "larger than 1 MiB"},
        {"FIFO", [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); },
         "not a regular file"},
        {"link to /dev/zero",
         [](const QString& path) { ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(path).constData()), 0); },
         "not a regular file"},
        {"binary garbage",
         [](const QString& path) { test::writeFileAt(path, QByteArray("\x89PNG\r\n\x1a\n\xff\xfe\x01", 11)); },
         "not a settings file"},
        {"text that is no INI", [](const QString& path) { test::writeFileAt(path, "[General\nno equals here\n"); },
         "not a settings file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const QString folder = home.path(".config/Tarnwick");
        QDir().mkpath(folder);
        const QString file = folder + "/Tarnwick.conf";
        c.make(file);
        // Taken with lstat, so for the link case it describes the link and not /dev/zero. The
        // inode and size are compared after the move.
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &before), 0);

        QElapsedTimer opening;
        // The time is printed and has no limit attached; a store that tried to read the FIFO would
        // simply not return.
        opening.start();
        std::optional<QString> note;
        {
            SettingsDefaults defaults(file);
            std::printf("[ figure ] opening on a %s: %lld ms\n", c.name, static_cast<long long>(opening.elapsed()));
            // The oversized file does hold "kept", so finding it would mean that the refused file
            // had been read after all.
            EXPECT_FALSE(defaults.contains("kept"));
            note = defaults.openingNote();
            // Makes the store write, which creates the fresh file examined further down.
            defaults.set("count", 3);
        }
        ASSERT_TRUE(note);
        EXPECT_TRUE(note->contains(c.reason)) << note->toStdString();

        // QDir counts a FIFO and a link to a device as system entries, so QDir::Files alone would
        // miss them. Exactly one match also shows that the later set moved nothing aside a second
        // time.
        const QStringList aside = QDir(folder).entryList({"Tarnwick.corrupt-*.conf"}, QDir::System | QDir::Files);
        ASSERT_EQ(aside.size(), 1) << QDir(folder).entryList(QDir::AllEntries | QDir::System).join(' ').toStdString();
        EXPECT_TRUE(note->contains(folder + "/" + aside.first())) << note->toStdString();
        struct stat moved {};
        ASSERT_EQ(::lstat(QFile::encodeName(folder + "/" + aside.first()).constData(), &moved), 0);
        EXPECT_EQ(moved.st_ino, before.st_ino) << "the thing itself was moved, nothing was copied or cut";
        EXPECT_EQ(moved.st_size, before.st_size);

        // lstat again, so a link left in place would not pass for a regular file.
        struct stat fresh {};
        ASSERT_EQ(::lstat(QFile::encodeName(file).constData(), &fresh), 0);
        EXPECT_TRUE(S_ISREG(fresh.st_mode));
        SettingsDefaults reopened(file);
        EXPECT_EQ(reopened.integer("count"), 3);
        // A note belongs to an opening that set something aside; the fresh file is accepted and
        // leaves none.
        EXPECT_FALSE(reopened.openingNote());
    }
}

// Put in the file's place while the store is open, a FIFO is moved aside before the next write reads the
// file again, and the values of the session are written to a fresh file.
TEST(Defaults, AFifoPutInPlaceLaterIsSetAsideBeforeTheNextWrite)
{
    test::TempHome home;
    const QString file = home.path(".config/Tarnwick/Tarnwick.conf");
    SettingsDefaults defaults(file);
    defaults.set("first", QStringLiteral("one"));
    // The file has to go first, since mkfifo fails when the name exists. From here on "first"
    // survives just in the open store.
    ASSERT_EQ(::unlink(QFile::encodeName(file).constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    defaults.set("second", QStringLiteral("two"));
    // The note is filled in by the write as well, although the opening itself went smoothly.
    EXPECT_TRUE(defaults.openingNote());
    SettingsDefaults reopened(file);
    // The file that held "first" was deleted, so its return shows that the set wrote the session's
    // earlier values again along with the new one.
    EXPECT_EQ(reopened.string("first"), QString("one"));
    EXPECT_EQ(reopened.string("second"), QString("two"));
}
