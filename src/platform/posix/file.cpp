// TFile over POSIX descriptors: flock for the lock, fdatasync for durability.
#include "platform/file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellix {

namespace {
int Fd(std::intptr_t h) { return static_cast<int>(h); }
} // namespace

TFile::TFile(TFile&& other) noexcept : Native(other.Native), FileName(std::move(other.FileName)), Error(other.Error) {
    other.Native = NoFile;
}

TFile& TFile::operator=(TFile&& other) noexcept {
    if (this != &other) {
        Close();
        Native = other.Native;
        FileName = std::move(other.FileName);
        Error = other.Error;
        other.Native = NoFile;
    }
    return *this;
}

bool TFile::OpenOrCreate(const std::string& name, bool& created) {
    Close();
    created = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::fchmod(fd, 0600); // exactly owner-only, whatever the umask
                created = true;
            } else if (errno == EEXIST) {
                continue; // somebody else created it meanwhile: open theirs
            }
        }
        if (fd < 0) {
            Error = errno;
            return false;
        }
        Native = fd;
        FileName = name;
        return true;
    }
    Error = EEXIST;
    return false;
}

bool TFile::OpenForReading(const std::string& name) {
    Close();
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Error = errno;
        return false;
    }
    Native = fd;
    FileName = name;
    return true;
}

void TFile::Close() {
    if (Native != NoFile) {
        ::close(Fd(Native));
        Native = NoFile;
    }
}

bool TFile::TryLockExclusive() {
    if (::flock(Fd(Native), LOCK_EX | LOCK_NB) == 0)
        return true;
    Error = errno;
    return false;
}

std::size_t TFile::ReadAt(std::uint8_t* data, std::size_t count, std::int64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(Fd(Native), data + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

long TFile::WriteAt(const std::uint8_t* data, std::size_t count, std::int64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(Fd(Native), data + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Error = n < 0 ? errno : EIO; // nothing taken and no error: the device gave up
            return done == 0 ? -1 : static_cast<long>(done);
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
}

bool TFile::SyncData() {
    if (::fdatasync(Fd(Native)) == 0)
        return true;
    Error = errno;
    return false;
}

void RestrictNewFilesToOwner() { ::umask(077); }

int CreatePrivateDirectories(const std::string& dir) {
    if (dir.empty())
        return ENOENT;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const std::size_t end = dir.find_last_not_of('/');
    const std::size_t slash = end == std::string::npos ? std::string::npos : dir.rfind('/', end);
    if (slash != std::string::npos && slash > 0)
        if (const int err = CreatePrivateDirectories(dir.substr(0, slash)); err != 0)
            return err;
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return 0; // made meanwhile by somebody else: theirs stays as it is
        return err;
    }
    // mkdir's mode passes through the umask; the directory is 0700 exactly.
    return ::chmod(dir.c_str(), 0700) == 0 ? 0 : errno;
}

int MakeOwnerOnlyFile(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno;
    struct stat st {};
    const bool failed = ::fstat(fd, &st) != 0 ||
                        (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0600) != 0);
    const int err = failed ? errno : 0;
    ::close(fd);
    return err;
}

void SyncDirectoryOf(const std::string& fileName) {
    const std::size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

namespace {
std::string DirOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}
} // namespace

TOwnFileState CheckOwnFile(const std::string& path, std::string& reason) {
    reason.clear();
    struct stat link {};
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno == ENOENT)
            return TOwnFileState::Missing;
        reason = std::string("cannot be examined: ") + std::strerror(errno);
        return TOwnFileState::Refused;
    }
    struct stat st = link;
    if (S_ISLNK(link.st_mode)) {
        const std::string target = RealPath(path);
        if (target.empty()) {
            reason = "is a symbolic link that leads nowhere";
            return TOwnFileState::Refused;
        }
        const std::string dir = RealPath(DirOf(path));
        if (dir.empty() || DirOf(target) != dir) {
            reason = "is a symbolic link to " + target + ", outside " + (dir.empty() ? DirOf(path) : dir);
            return TOwnFileState::Refused;
        }
        if (::stat(path.c_str(), &st) != 0) {
            reason = std::string("cannot be examined: ") + std::strerror(errno);
            return TOwnFileState::Refused;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        reason = "is a directory";
        return TOwnFileState::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "is not a regular file";
        return TOwnFileState::Refused;
    }
    if (st.st_uid != ::geteuid()) {
        reason =
            "belongs to user " + std::to_string(st.st_uid) + ", not to this user (" + std::to_string(::geteuid()) + ")";
        return TOwnFileState::Refused;
    }
    return TOwnFileState::Own;
}

bool IsCharacterDevice(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

} // namespace pellix
