#pragma once
#include <QString>

#include <expected>

namespace tarnwick {

// Moves single items to the user's Trash, each with its own outcome.
class Recycler {
public:
    virtual ~Recycler() = default;
    // Moves the item at `path` to the Trash; the error text says why it stayed.
    virtual std::expected<void, QString> trashOne(const QString& path) = 0;
};

}  // namespace tarnwick
