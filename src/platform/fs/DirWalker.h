#pragma once
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace tarnwick::DirWalker {

// What a walk delivers and enters.
struct Options {
    bool skipHidden = false;           // names starting with "." are neither delivered nor entered
    bool skipPackageContents = false;  // a package folder (isPackageFolderName) is delivered, not entered
    bool stopOnError = false;          // end the walk at the first folder or entry that cannot be read
    bool sameMount = false;            // a folder on another mount than the root is delivered, not entered
};

// One entry as the visitor sees it; the descriptor is valid only during the call.
struct Entry {
    QString path;       // the walked root, then "/" and the names below it
    QString name;       // last component
    struct stat st {};  // lstat of the entry, taken from its parent folder's descriptor
    int depth = 0;      // 1 for the root's own children
    int parentFd = -1;  // the folder that holds it, open only while the visitor looks at the entry
};

enum class Step { Continue, SkipChildren, Stop };

// How a walk ended.
struct Result {
    bool error = false;              // something could not be opened, listed or examined (the root included)
    bool stopped = false;            // the visitor or stopOnError ended the walk early
    qsizetype undecodableNames = 0;  // names skipped because no decoded path could name them again
};

using Visitor = std::function<Step(const Entry&)>;

// Walks the tree below `root` depth first, a folder's names in byte order, each folder delivered
// before its contents. Folders are opened from their parent's descriptor without following links,
// so the depth is not limited by PATH_MAX and a link swapped in for a folder is never entered. The
// root itself must be a folder and not a link; it is not delivered. With `sameMount`, a folder whose
// mount (by mount id, so a bind mount of the same file system counts) is not the root's is left unentered.
Result walk(const QString& root, const Options& options, const Visitor& visit);

// The entries directly in `folder`, in byte order; none when the folder cannot be opened or listed.
// Hidden names are left out when the options say so.
std::optional<std::vector<Entry>> list(const QString& folder, const Options& options = {});

// Opens `path` as open(2) would with `flags`, also when it is longer than PATH_MAX (the walk delivers
// such paths): it is resolved in pieces shorter than that. -1 with errno on failure.
int openPath(const QString& path, int flags);
int openPath(const QByteArray& path, int flags);  // the path's bytes

// The names directly in `folder`, in byte order, without examining the entries (no stat per name),
// for listings that only match names; none when the folder cannot be opened or listed. Names that
// cannot be decoded are left out, hidden ones too when the options say so.
std::optional<QStringList> listNames(const QString& folder, const Options& options = {});

// Listings of listNames kept for scans that list the same folders over and over. A folder's names
// are kept by its identity (device, inode) and given again while one lstat finds its modification
// and change times as they were when it was listed (adding, removing or renaming a name changes
// them); else it is listed again. A folder changed too recently for its times to tell a later
// change apart is not kept. At most `maxNames` names are kept; past that folders are listed each
// time. Safe to use from several threads at once.
class ListingCache {
public:
    explicit ListingCache(std::size_t maxNames = 200'000);
    ~ListingCache();
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;
    struct State;  // of the implementation

private:
    friend std::optional<QStringList> listNames(const QString&, const Options&, ListingCache*);
    friend std::optional<QStringList> cachedNames(const QString&, const Options&, ListingCache&);
    std::unique_ptr<State> state_;
};

// The same through the cache; without one, as listNames above.
std::optional<QStringList> listNames(const QString& folder, const Options& options, ListingCache* cache);

// The names the cache holds for the folder as it is now, without listing it; none when it holds none.
std::optional<QStringList> cachedNames(const QString& folder, const Options& options, ListingCache& cache);

}  // namespace tarnwick::DirWalker
