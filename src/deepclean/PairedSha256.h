#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarnwick {
class Sha256;
}

namespace tarnwick::PairedSha256 {

using Digest = std::array<unsigned char, 32>;

// True when the processor has the SHA extensions, which `State` then uses on its own; otherwise each state
// feeds the library's SHA-256.
bool usesShaInstructions();

class State;

// `size` bytes at `data` for `state`.
struct Piece {
    State* state;
    const void* data;
    std::size_t size;
};

// A SHA-256 state that can be fed side by side with others. The SHA round instruction waits for its own
// result, so one stream leaves the unit mostly idle; streams interleaved take little longer than one.
class State {
public:
    State();
    // Without the instructions when `instructions` is false, as on a processor that lacks them.
    explicit State(bool instructions);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void update(const void* data, std::size_t size);
    // Continues from what `other` was fed, the way `other` is fed.
    void assign(const State& other);
    // The digest of everything fed; the state starts over.
    Digest finish();

    // Feeds each piece to its state, up to three streams at once; the same result as feeding them one
    // after the other, in order.
    static void updateTogether(std::span<const Piece> pieces);

private:
    template <int Lanes>
    static void updateLanes(const Piece* pieces);

    std::uint32_t h_[8];
    std::uint64_t length_ = 0;  // bytes fed
    unsigned char pending_[64];
    std::size_t pendingSize_ = 0;
    std::unique_ptr<Sha256> library_;  // only without the instructions
};

}  // namespace tarnwick::PairedSha256
