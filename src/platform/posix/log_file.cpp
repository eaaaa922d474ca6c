#include "platform/log_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellix {

TAppendFile::~TAppendFile() { Close(); }

int TAppendFile::Open(const std::string& name) {
    Close();
    // Past a file size limit, write() fails with EFBIG instead of the
    // process being killed.
    std::signal(SIGXFSZ, SIG_IGN);
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ::close(fd);
        return err;
    }
    // Owner-only whatever the umask, also a file an older version made
    // readable by others (a file of another owner keeps its mode).
    if ((st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0600);
    Fd = fd;
    return 0;
}

int TAppendFile::Close() {
    if (Fd < 0)
        return 0;
    const int rc = ::close(Fd);
    Fd = -1;
    return rc == 0 ? 0 : errno;
}

std::int64_t TAppendFile::Size() const {
    struct stat st {};
    if (Fd < 0 || ::fstat(Fd, &st) != 0)
        return 0;
    return static_cast<std::int64_t>(st.st_size);
}

int TAppendFile::AppendWhole(const std::string& data) {
    if (Fd < 0)
        return EBADF;
    const off_t before = static_cast<off_t>(Size());
    ssize_t n;
    do
        n = ::write(Fd, data.data(), data.size());
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(data.size()))
        return 0;
    const int err = n < 0 ? errno : ENOSPC;
    if (n > 0) {
        [[maybe_unused]] const int rc = ::ftruncate(Fd, before);
    }
    return err;
}

namespace {

int SyncData(int fd) {
    if (fd < 0)
        return EBADF;
    // EINVAL: a file that cannot be synced (a pipe, a special file).
    if (::fdatasync(fd) != 0 && errno != EINVAL)
        return errno;
    return 0;
}

} // namespace

int TAppendFile::Sync() { return SyncData(Fd); }

TAppendFileSync::TAppendFileSync(const TAppendFile& file)
    : Fd(file.Fd < 0 ? -1 : ::fcntl(file.Fd, F_DUPFD_CLOEXEC, 0)) {}

TAppendFileSync::~TAppendFileSync() {
    if (Fd >= 0)
        ::close(Fd);
}

int TAppendFileSync::Sync() { return SyncData(Fd); }

std::string SystemErrorText(int err) { return std::strerror(err); }

} // namespace pellix
