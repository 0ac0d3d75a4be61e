#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace tarnwick::DirWalkerPool {

struct Options {
    bool skipHidden = false;           // names starting with "." are neither delivered nor entered
    bool skipPackageContents = false;  // a package folder (isPackageFolderName) is delivered, not entered
    bool sameMount = false;            // a folder on another mount (by mount id) than the root is not entered
    bool sameDevice = false;           // a folder on another device than the root is not entered
};

// An entry of a listed folder that is not a folder, with its lstat taken from the folder's descriptor.
struct File {
    std::string_view name;  // raw bytes, NUL-terminated in memory
    struct stat st;
};

// One listed folder as a visitor sees it. Everything in it is valid only during the call.
struct Folder {
    int fd = -1;            // the open folder
    std::string_view path;  // raw bytes: the walked root, then "/" and the names below it
    int depth = 0;          // 0 for the root
    const struct stat* st = nullptr;  // the folder's own fstat
    std::span<const File> files;
    std::span<const std::string_view> folders;  // entered after the visit, unless refused
};

class Visitor {
public:
    virtual ~Visitor() = default;
    // Every folder of the tree once, the root first, each before its contents but in no order
    // otherwise, on the walking threads, several at a time. False ends the walk of this tree.
    virtual bool visit(const Folder& folder) = 0;
    // Whether to enter a listed folder of this name (after the options' own rules).
    virtual bool enter(std::string_view name)
    {
        (void)name;
        return true;
    }
};

struct Tree {
    std::string root;  // a folder, not followed when it is a link
    Visitor* visitor = nullptr;
    Options options;
    // Set by the walk.
    bool error = false;    // the root, or a folder or entry below it, could not be opened, listed or examined
    bool stopped = false;  // the visitor ended the walk early
    std::string unreadable{};  // with `error`: the path of such a folder (of the one holding such an entry)
};

// Walks every tree on one set of walking threads that all walks of the process share, the calling
// thread included, a folder at a time, and returns when all are done. Folders are opened from their
// parent's descriptor without following links, so no link is followed anywhere below a root and the
// depth is not limited by PATH_MAX; a chain of folders costs time linear in its depth. A thread works at the priority of the walk it serves where the
// system lets it.
void walk(std::span<Tree> trees);

// The same walk with trees added one by one. With `callerBusy` the caller does other work meanwhile
// (finding more trees, mostly small): a helper starts when the first tree waits and wakes more once
// the trees turn out to be a lot. Without it the trees go to free walking threads at once, as in
// walk(). finish() shares out what is left (a busy caller's trees among free walking threads) and walks
// on the calling thread too, and returns when every tree added is done;
// trees stay in place until then. The destructor finishes.
class Batch {
public:
    explicit Batch(bool callerBusy = false);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Queues a tree; it must stay in place until finish() returns.
    void add(Tree& tree);
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Runs tasks ahead of a caller that needs their results one after another: they are queued on the
// walking threads, `helpers` of which are woken for them, and wait(i) returns once task i has run,
// running it on the calling thread when no walking thread has taken it yet. For short, independent
// pieces of file-system work, such as listings. The tasks outlive this; the destructor waits for all.
class Ahead {
public:
    Ahead(std::span<const std::function<void()>> tasks, int helpers);
    ~Ahead();
    Ahead(const Ahead&) = delete;
    Ahead& operator=(const Ahead&) = delete;
    void wait(std::size_t index);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The number of walking threads besides the callers': one per processor until a walk has waited for
// the disk, then up to twice as many.
int threadCount();


}  // namespace tarnwick::DirWalkerPool
