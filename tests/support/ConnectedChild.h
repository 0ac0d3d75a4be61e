#pragma once
#include <QString>

#include <sys/types.h>

namespace tarnwick::test {

// A child process connected to a Unix socket of ours, which sends its pin as every client does and waits
// for word: close its end, or exit. The server end is ours to test the peer with.
class ConnectedChild {
public:
    explicit ConnectedChild(const QString& socketPath);  // a path in a temporary folder
    ~ConnectedChild();
    ConnectedChild(const ConnectedChild&) = delete;
    ConnectedChild& operator=(const ConnectedChild&) = delete;

    void closeItsEnd();
    void exit();  // and waits for it
    pid_t pid() const { return pid_; }
    int server() const { return server_; }  // -1 when the connection failed

private:
    pid_t pid_ = -1;
    int command_[2] = {-1, -1};
    int server_ = -1;
};

}  // namespace tarnwick::test
