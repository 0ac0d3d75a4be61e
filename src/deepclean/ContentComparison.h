#pragma once
#include "deepclean/PairedSha256.h"

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tarnwick {
class Sha256;
}

namespace tarnwick::ContentComparison {

using Digest = std::array<unsigned char, 32>;

// The digest `sha` was fed; `sha` is ready for the next file.
Digest digestOf(Sha256& sha);

// Reads up to `count` bytes at `offset`; a failed read gives nothing.
qsizetype readAt(int fd, char* data, qint64 count, qint64 offset);

// Hashing a compare asks for: `size` bytes at `data` fed to `state`; fed with PairedSha256::State::updateTogether.
using Feed = PairedSha256::Piece;

// Page-aligned room for the pieces of one compare: the kernel copies into a buffer that starts inside a
// page markedly slower.
class PieceBuffer {
public:
    // At least `size` bytes; what it held before is not kept.
    char* reserve(std::size_t size);

private:
    struct Free {
        void operator()(char* data) const;
    };
    std::unique_ptr<char, Free> data_;
    std::size_t size_ = 0;
};

// Reads files of one length side by side, a piece at a time, into `buffer`. A set of files equal so far is
// hashed once, through its first member; where a piece tells some apart, they go on as sets of their own
// from the hash state up to that piece. A file that cannot be read to its length, or was longer, belongs
// to no set. Each step leaves the hashing of its piece to the caller, so the pieces of two compares can be
// hashed together.
class SideBySide {
public:
    SideBySide(std::span<const int> fds, qint64 length, PieceBuffer& buffer);
    ~SideBySide();
    SideBySide(const SideBySide&) = delete;
    SideBySide& operator=(const SideBySide&) = delete;

    bool done() const;
    // Reads and compares the next piece; appends what it leaves to hash, to be fed before the next step.
    void step(std::vector<Feed>& feeds);
    // Once done: `done(position, digest)` for each member of a final set of two or more that ended where
    // its length said.
    void finish(const std::function<void(std::size_t, const Digest&)>& done);

private:
    struct Set;
    std::span<const int> fds_;
    qint64 length_;
    qint64 piece_;
    qint64 offset_ = 0;
    char* buffer_ = nullptr;
    std::vector<std::unique_ptr<Set>> sets_;
};

}  // namespace tarnwick::ContentComparison
