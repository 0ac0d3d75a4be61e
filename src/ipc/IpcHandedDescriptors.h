#pragma once
#include <chrono>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

namespace tarnwick {

// The most descriptors one message may carry (the kernel's SCM_MAX_FD), and room for all of them with the
// credentials: a descriptor that does not fit is closed by the kernel on the receiving thread.
inline constexpr std::size_t kIpcMaxHandedDescriptors = 253;
inline constexpr std::size_t kIpcHandedControlBytes =
    CMSG_SPACE(sizeof(struct ucred)) + CMSG_SPACE(kIpcMaxHandedDescriptors * sizeof(int));

// Closes a descriptor a peer handed over that has not been checked. Its last close may wait without limit
// (a socket lingering with unsent data, a file on a stalled FUSE mount), so it happens on a thread of its
// own, never on one that serves a connection; a socket loses its linger first, so it does not wait there
// either.
void closeHandedDescriptor(int fd);

// Starts the threads those closes run on, all of them, so that a task limit met later leaves none missing.
void startHandedDescriptorClosers();

// Closes, as above, every descriptor that came with `message`.
void closeHandedDescriptors(const msghdr& message);

// Room, among the descriptors the process may hold, for all that one receive can bring, held for the
// object's life: it waits, until `deadline`, while other receives hold the room, and is refused at once
// while descriptors waiting for their close fill it. Nothing is received without it: a connection is then
// ended unread.
class HandedRoom {
public:
    explicit HandedRoom(std::chrono::steady_clock::time_point deadline);
    ~HandedRoom();
    HandedRoom(const HandedRoom&) = delete;
    HandedRoom& operator=(const HandedRoom&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_;
};

// How long a receive of frame bytes waits for room.
inline constexpr std::chrono::seconds kIpcHandedRoomWait{5};

// recv() that takes any descriptors sent along with the bytes and closes them as above, rather than leave
// them for the kernel to close on this thread. Fails with EMFILE, reading nothing, without room.
ssize_t receiveClosingHanded(int fd, void* data, std::size_t size, int flags);

// Ends a connection's socket: shut down both ways, then drained of what the peer left in it, whose
// descriptors would otherwise be closed by the kernel on this thread as the socket goes. Without room it
// goes to the closer threads undrained.
void closeConnectionSocket(int fd);

}  // namespace tarnwick
