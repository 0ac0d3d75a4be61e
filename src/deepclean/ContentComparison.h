#pragma once
#include <QtGlobal>

#include <array>
#include <cstddef>
#include <functional>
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

// Reads files of one length side by side, a piece at a time, into `buffer`. A set of files equal so far is
// hashed once, through its first member; where a piece tells some apart, they go on as sets of their own
// from the hash state up to that piece. `done(position, digest)` is called for each member of a final set
// of two or more that ended where its length said; a file that cannot be read to its length, or was
// longer, belongs to no set.
void compareSideBySide(std::span<const int> fds, qint64 length, std::vector<char>& buffer,
                       const std::function<void(std::size_t, const Digest&)>& done);

}  // namespace tarnwick::ContentComparison
