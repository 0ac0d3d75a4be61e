#include "deepclean/ContentComparison.h"

#include "platform/data/Crypto.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace tarnwick::ContentComparison {
namespace {

// What the files of a set hold in memory at once, and the bounds of one piece of each.
constexpr qint64 sideBySideBytes = 8 * 1024 * 1024;
constexpr qint64 smallestPiece = 64 * 1024;
constexpr qint64 largestPiece = 256 * 1024;

}  // namespace

Digest digestOf(Sha256& sha)
{
    const QByteArray bytes = sha.finish();
    Digest digest{};
    std::memcpy(digest.data(), bytes.constData(), std::min<std::size_t>(digest.size(), std::size_t(bytes.size())));
    return digest;
}

qsizetype readAt(int fd, char* data, qint64 count, qint64 offset)
{
    qint64 total = 0;
    while (total < count) {
        const ssize_t n = ::pread(fd, data + total, size_t(count - total), off_t(offset + total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        total += n;
    }
    return qsizetype(total);
}

void compareSideBySide(std::span<const int> fds, qint64 length, std::vector<char>& buffer,
                       const std::function<void(std::size_t, const Digest&)>& done)
{
    struct Set {
        std::vector<std::size_t> members;  // positions in fds
        Sha256 sha;
    };
    const std::size_t count = fds.size();
    if (count < 2)
        return;
    const qint64 piece = std::clamp<qint64>(sideBySideBytes / qint64(count), smallestPiece, largestPiece);
    buffer.resize(std::size_t(piece) * count);
    const auto slot = [&](std::size_t position) { return buffer.data() + std::size_t(piece) * position; };
    std::vector<std::unique_ptr<Set>> sets;
    sets.push_back(std::make_unique<Set>());
    for (std::size_t k = 0; k < count; ++k)
        sets.front()->members.push_back(k);
    for (qint64 offset = 0; offset < length && !sets.empty(); offset += piece) {
        const qint64 size = std::min(piece, length - offset);
        const auto equal = [&](std::size_t a, std::size_t b) {
            return std::memcmp(slot(a), slot(b), std::size_t(size)) == 0;
        };
        std::vector<std::unique_ptr<Set>> next;
        for (std::unique_ptr<Set>& set : sets) {
            std::erase_if(set->members, [&](std::size_t k) { return readAt(fds[k], slot(k), size, offset) != size; });
            if (set->members.size() < 2)
                continue;
            const std::size_t lead = set->members.front();
            std::vector<std::size_t> same{lead};
            std::vector<std::size_t> others;
            for (std::size_t m = 1; m < set->members.size(); ++m)
                (equal(set->members[m], lead) ? same : others).push_back(set->members[m]);
            // Those that differ here split among themselves, each part from the state before this piece.
            while (others.size() >= 2) {
                auto part = std::make_unique<Set>();
                std::vector<std::size_t> rest;
                for (const std::size_t k : others)
                    (equal(k, others.front()) ? part->members : rest).push_back(k);
                if (part->members.size() >= 2) {
                    part->sha.assign(set->sha);
                    part->sha.update(slot(part->members.front()), std::size_t(size));
                    next.push_back(std::move(part));
                }
                others = std::move(rest);
            }
            set->members = std::move(same);
            if (set->members.size() < 2)
                continue;
            set->sha.update(slot(lead), std::size_t(size));
            next.push_back(std::move(set));
        }
        sets = std::move(next);
    }
    for (const std::unique_ptr<Set>& set : sets) {
        // A file that grew since it was collected is not the length its set was compared at.
        std::vector<std::size_t> members;
        char extra;
        for (const std::size_t k : set->members) {
            if (readAt(fds[k], &extra, 1, length) == 0)
                members.push_back(k);
        }
        if (members.size() < 2)
            continue;
        const Digest digest = digestOf(set->sha);
        for (const std::size_t k : members)
            done(k, digest);
    }
}

}  // namespace tarnwick::ContentComparison
