#include "deepclean/ContentComparison.h"

#include "platform/data/Crypto.h"

#include <QByteArray>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <unistd.h>

namespace tarnwick::ContentComparison {
namespace {

// What the files of a set hold in memory at once, and the bounds of one piece of each. Every thread holds up to
// three sets: at this share the pieces of every thread's sets stay in the processor's cache from the read through
// the compare to the hash, where a larger one is fresh pages each thread faults in and reads back from memory.
constexpr qint64 sideBySideBytes = 512 * 1024;
constexpr qint64 smallestPiece = 32 * 1024;
constexpr qint64 largestPiece = 128 * 1024;
constexpr qint64 pageSize = 4096;

// The piece each of `members` files of `length` bytes is read in: whole pages, so every file's slot starts on
// a page, and no longer than the files.
qint64 pieceFor(std::size_t members, qint64 length)
{
    const qint64 share =
        std::clamp<qint64>(sideBySideBytes / qint64(std::max<std::size_t>(members, 1)), smallestPiece, largestPiece);
    const qint64 whole = (std::max<qint64>(length, 1) + pageSize - 1) / pageSize * pageSize;
    return std::min(share / pageSize * pageSize, whole);
}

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

char* PieceBuffer::reserve(std::size_t size)
{
    if (size > size_) {
        // Room for any set within the budget, so one buffer serves every set a thread takes; pages never
        // touched cost nothing.
        const std::size_t page = std::size_t(pageSize);
        const std::size_t rounded = std::max((size + page - 1) / page * page, std::size_t(sideBySideBytes));
        data_.reset();  // freed first, so the two are never held together
        data_.reset(static_cast<char*>(std::aligned_alloc(page, rounded)));
        if (!data_)
            throw std::bad_alloc();
        size_ = rounded;
    }
    return data_.get();
}

void PieceBuffer::Free::operator()(char* data) const
{
    std::free(data);
}

struct SideBySide::Set {
    std::vector<std::size_t> members;  // positions in fds
    PairedSha256::State sha;
};

SideBySide::SideBySide(std::span<const int> fds, qint64 length, PieceBuffer& buffer)
    : fds_(fds), length_(length), piece_(pieceFor(fds.size(), length)),
      buffer_(fds.size() < 2 ? nullptr : buffer.reserve(std::size_t(piece_) * fds.size()))
{
    if (fds.size() < 2)
        return;
    sets_.push_back(std::make_unique<Set>());
    for (std::size_t k = 0; k < fds.size(); ++k)
        sets_.front()->members.push_back(k);
}

SideBySide::~SideBySide() = default;

bool SideBySide::done() const
{
    return sets_.empty() || offset_ >= length_;
}

void SideBySide::step(std::vector<Feed>& feeds)
{
    if (done())
        return;
    const qint64 size = std::min(piece_, length_ - offset_);
    const auto slot = [&](std::size_t position) { return buffer_ + std::size_t(piece_) * position; };
    const auto equal = [&](std::size_t a, std::size_t b) {
        return std::memcmp(slot(a), slot(b), std::size_t(size)) == 0;
    };
    std::vector<std::unique_ptr<Set>> next;
    for (std::unique_ptr<Set>& set : sets_) {
        std::erase_if(set->members, [&](std::size_t k) { return readAt(fds_[k], slot(k), size, offset_) != size; });
        if (set->members.size() < 2)
            continue;
        const std::size_t lead = set->members.front();
        std::vector<std::size_t> same{lead};
        std::vector<std::size_t> others;
        for (std::size_t m = 1; m < set->members.size(); ++m)
            (equal(set->members[m], lead) ? same : others).push_back(set->members[m]);
        // Those that differ here split among themselves, each part from the state before this piece: the
        // set's own state is fed only after this step.
        while (others.size() >= 2) {
            auto part = std::make_unique<Set>();
            std::vector<std::size_t> rest;
            for (const std::size_t k : others)
                (equal(k, others.front()) ? part->members : rest).push_back(k);
            if (part->members.size() >= 2) {
                part->sha.assign(set->sha);
                feeds.push_back({&part->sha, slot(part->members.front()), std::size_t(size)});
                next.push_back(std::move(part));
            }
            others = std::move(rest);
        }
        set->members = std::move(same);
        if (set->members.size() < 2)
            continue;
        feeds.push_back({&set->sha, slot(lead), std::size_t(size)});
        next.push_back(std::move(set));
    }
    sets_ = std::move(next);
    offset_ += size;
}

void SideBySide::finish(const std::function<void(std::size_t, const Digest&)>& done)
{
    for (const std::unique_ptr<Set>& set : sets_) {
        // A file that grew since it was collected is not the length its set was compared at.
        std::vector<std::size_t> members;
        char extra;
        for (const std::size_t k : set->members) {
            if (readAt(fds_[k], &extra, 1, length_) == 0)
                members.push_back(k);
        }
        if (members.size() < 2)
            continue;
        const Digest digest = set->sha.finish();
        for (const std::size_t k : members)
            done(k, digest);
    }
    sets_.clear();
}

}  // namespace tarnwick::ContentComparison
