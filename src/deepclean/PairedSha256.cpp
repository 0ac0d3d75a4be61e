#include "deepclean/PairedSha256.h"

#include "platform/data/Crypto.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define TARNWICK_SHA_X86 1
#endif

namespace tarnwick::PairedSha256 {
namespace {

constexpr std::uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if TARNWICK_SHA_X86
alignas(16) constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

bool detect()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSSE3) || !(c & bit_SSE4_1))
        return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA);
}

#define TARNWICK_SHA_TARGET __attribute__((target("sha,ssse3,sse4.1")))

// Four rounds of every lane, step `I` of sixteen; `w` holds each lane's message words of the last four steps.
template <int Lanes, int I>
TARNWICK_SHA_TARGET __attribute__((always_inline)) inline void fourRounds(__m128i* abef, __m128i* cdgh, __m128i (*w)[4],
                                                                          const unsigned char* const* data)
{
    const __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * I));
#pragma GCC unroll 2
    for (int l = 0; l < Lanes; ++l) {
        if constexpr (I < 4) {
            const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
            w[l][I] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data[l] + 16 * I)), byteSwap);
        }
        __m128i message = _mm_add_epi32(w[l][I % 4], k);
        cdgh[l] = _mm_sha256rnds2_epu32(cdgh[l], abef[l], message);
        if constexpr (I >= 3 && I < 15) {
            // The next step's words, to which msg1 was applied three steps ago.
            __m128i& next = w[l][(I + 1) % 4];
            next = _mm_add_epi32(next, _mm_alignr_epi8(w[l][I % 4], w[l][(I + 3) % 4], 4));
            next = _mm_sha256msg2_epu32(next, w[l][I % 4]);
        }
        message = _mm_shuffle_epi32(message, 0x0E);
        abef[l] = _mm_sha256rnds2_epu32(abef[l], cdgh[l], message);
        if constexpr (I >= 1 && I < 13)
            w[l][(I + 3) % 4] = _mm_sha256msg1_epu32(w[l][(I + 3) % 4], w[l][I % 4]);
    }
}

template <int Lanes, int... I>
TARNWICK_SHA_TARGET __attribute__((always_inline)) inline void
allRounds(__m128i* abef, __m128i* cdgh, const unsigned char* const* data, std::integer_sequence<int, I...>)
{
    __m128i w[Lanes][4];
    (fourRounds<Lanes, I>(abef, cdgh, w, data), ...);
}

// `count` 64-byte blocks of each of `Lanes` streams, the lanes' instructions interleaved so one lane's
// rounds run while the other's wait. The state words are kept in the order the round instruction takes
// them: ABEF and CDGH.
template <int Lanes>
TARNWICK_SHA_TARGET void blocks(std::uint32_t* const* h, const unsigned char* const* data, std::size_t count)
{
    __m128i abef[Lanes], cdgh[Lanes];
    const unsigned char* at[Lanes];
    for (int l = 0; l < Lanes; ++l) {
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[l])), 0xB1);
        const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h[l] + 4)), 0x1B);
        abef[l] = _mm_alignr_epi8(dcba, hgfe, 8);
        cdgh[l] = _mm_blend_epi16(hgfe, dcba, 0xF0);
        at[l] = data[l];
    }
    for (std::size_t block = 0; block < count; ++block) {
        __m128i savedAbef[Lanes], savedCdgh[Lanes];
        for (int l = 0; l < Lanes; ++l) {
            savedAbef[l] = abef[l];
            savedCdgh[l] = cdgh[l];
        }
        allRounds<Lanes>(abef, cdgh, at, std::make_integer_sequence<int, 16>{});
        for (int l = 0; l < Lanes; ++l) {
            abef[l] = _mm_add_epi32(abef[l], savedAbef[l]);
            cdgh[l] = _mm_add_epi32(cdgh[l], savedCdgh[l]);
            at[l] += 64;
        }
    }
    for (int l = 0; l < Lanes; ++l) {
        const __m128i feba = _mm_shuffle_epi32(abef[l], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[l], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h[l]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h[l] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}
#else
bool detect()
{
    return false;
}
#endif

const bool instructions = detect();

}  // namespace

bool usesShaInstructions()
{
    return instructions;
}

State::State() : State(instructions) {}

State::State(bool useInstructions)
{
    std::memcpy(h_, initial, sizeof h_);
    if (!useInstructions || !instructions)
        library_ = std::make_unique<Sha256>();
}

State::~State() = default;

void State::update(const void* data, std::size_t size)
{
    if (library_) {
        library_->update(data, size);
        return;
    }
#if TARNWICK_SHA_X86
    const auto* bytes = static_cast<const unsigned char*>(data);
    length_ += size;
    if (pendingSize_ > 0) {
        const std::size_t taken = std::min(size, sizeof pending_ - pendingSize_);
        std::memcpy(pending_ + pendingSize_, bytes, taken);
        pendingSize_ += taken;
        bytes += taken;
        size -= taken;
        if (pendingSize_ < sizeof pending_)
            return;
        std::uint32_t* const h[1] = {h_};
        const unsigned char* const d[1] = {pending_};
        blocks<1>(h, d, 1);
        pendingSize_ = 0;
    }
    if (size >= 64) {
        std::uint32_t* const h[1] = {h_};
        const unsigned char* const d[1] = {bytes};
        blocks<1>(h, d, size / 64);
        bytes += size / 64 * 64;
        size %= 64;
    }
    std::memcpy(pending_, bytes, size);
    pendingSize_ = size;
#endif
}

template <int Lanes>
void State::updateLanes(const Piece* pieces)
{
#if TARNWICK_SHA_X86
    // Pieces at a block boundary of every stream go together as far as the shortest.
    bool together = true;
    std::size_t blockCount = SIZE_MAX;
    for (int l = 0; l < Lanes; ++l) {
        const State& state = *pieces[l].state;
        together = together && !state.library_ && state.pendingSize_ == 0;
        for (int m = 0; m < l; ++m)
            together = together && pieces[m].state != pieces[l].state;
        blockCount = std::min(blockCount, pieces[l].size / 64);
    }
    if (together && blockCount > 0) {
        std::uint32_t* h[Lanes];
        const unsigned char* d[Lanes];
        for (int l = 0; l < Lanes; ++l) {
            h[l] = pieces[l].state->h_;
            d[l] = static_cast<const unsigned char*>(pieces[l].data);
        }
        blocks<Lanes>(h, d, blockCount);
        // What is left of the longer pieces goes on together where there are two; less than a block is kept.
        Piece rest[Lanes];
        std::size_t left = 0;
        for (int l = 0; l < Lanes; ++l) {
            State& state = *pieces[l].state;
            state.length_ += blockCount * 64;
            const Piece after{&state, d[l] + blockCount * 64, pieces[l].size - blockCount * 64};
            if (after.size >= 64)
                rest[left++] = after;
            else
                state.update(after.data, after.size);
        }
        updateTogether(std::span(rest, left));
        return;
    }
#endif
    for (int l = 0; l < Lanes; ++l)
        pieces[l].state->update(pieces[l].data, pieces[l].size);
}

void State::updateTogether(std::span<const Piece> pieces)
{
    // Three streams keep the unit busiest; four go as two pairs, not three and one alone.
    while (!pieces.empty()) {
        const std::size_t lanes = pieces.size() == 4 ? 2 : std::min<std::size_t>(pieces.size(), 3);
        if (lanes == 3)
            updateLanes<3>(pieces.data());
        else if (lanes == 2)
            updateLanes<2>(pieces.data());
        else
            pieces.front().state->update(pieces.front().data, pieces.front().size);
        pieces = pieces.subspan(lanes);
    }
}

void State::assign(const State& other)
{
    if (other.library_) {
        if (!library_)
            library_ = std::make_unique<Sha256>();
        library_->assign(*other.library_);
        return;
    }
    library_.reset();
    std::memcpy(h_, other.h_, sizeof h_);
    length_ = other.length_;
    std::memcpy(pending_, other.pending_, other.pendingSize_);
    pendingSize_ = other.pendingSize_;
}

Digest State::finish()
{
    Digest digest{};
    if (library_) {
        const QByteArray bytes = library_->finish();
        std::memcpy(digest.data(), bytes.constData(), std::min<std::size_t>(digest.size(), std::size_t(bytes.size())));
        return digest;
    }
    // The padding: one bit, zeros up to 56 bytes into a block, the length in bits, big-endian.
    const std::uint64_t bits = length_ * 8;
    unsigned char tail[72] = {0x80};
    const std::size_t zeros = (pendingSize_ < 56 ? 56 : 120) - pendingSize_ - 1;
    for (int i = 0; i < 8; ++i)
        tail[1 + zeros + std::size_t(i)] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    update(tail, 1 + zeros + 8);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[std::size_t(4 * i + j)] = static_cast<unsigned char>(h_[i] >> (24 - 8 * j));
    }
    std::memcpy(h_, initial, sizeof h_);
    length_ = 0;
    pendingSize_ = 0;
    return digest;
}

}  // namespace tarnwick::PairedSha256
