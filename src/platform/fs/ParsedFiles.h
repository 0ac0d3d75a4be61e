#pragma once
#include <QHash>
#include <QString>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>

namespace tarnwick {

// What tells a file changed since it was read: the file it names (a link followed), its size and times.
struct ContentStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const ContentStamp& o) const;
};
// None when nothing is there.
std::optional<ContentStamp> contentStamp(const QString& path);

// What was made of files, each made once while its file stays as it was: many readers ask about the same
// few files (the scans of one pass over the apps). Safe to use from several threads; a second caller of the
// same file waits for the first one's result.
template <class T>
class ParsedFiles {
public:
    // `parse` runs for a file not asked about yet, or changed since; none when it gives none.
    std::shared_ptr<const T> get(const QString& path, const std::function<std::optional<T>()>& parse) const
    {
        std::shared_ptr<Slot> slot;
        {
            const std::lock_guard guard(lock_);
            std::shared_ptr<Slot>& found = slots_[path];
            if (!found)
                found = std::make_shared<Slot>();
            slot = found;
        }
        const std::lock_guard guard(slot->lock);
        const std::optional<ContentStamp> stamp = contentStamp(path);
        if (slot->filled && slot->stamp == stamp)
            return slot->value;
        slot->stamp = stamp;
        slot->filled = true;
        slot->value.reset();
        if (stamp)
            if (std::optional<T> made = parse())
                slot->value = std::make_shared<const T>(std::move(*made));
        const std::lock_guard counting(lock_);
        ++parses_;
        return slot->value;
    }

    // How many times a file was parsed.
    int parses() const
    {
        const std::lock_guard guard(lock_);
        return parses_;
    }

private:
    struct Slot {
        std::mutex lock;
        std::optional<ContentStamp> stamp;
        bool filled = false;
        std::shared_ptr<const T> value;
    };
    mutable std::mutex lock_;
    mutable QHash<QString, std::shared_ptr<Slot>> slots_;
    mutable int parses_ = 0;
};

}  // namespace tarnwick
