/*
 * On POSIX the file is opened for appending and held by an exclusive, non-blocking flock for as
 * long as the object lives. Each append records the file size first, so that a short or unsynced
 * write can be truncated back to it.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "journal/AppendFile.h"

namespace vek {

namespace {
[[noreturn]] void failed(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

AppendFile::AppendFile(const std::string& path)
    : handle_(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
    if (handle_ < 0)
        failed("open");
    if (::flock(int(handle_), LOCK_EX | LOCK_NB) != 0) {
        // A held lock is reported as EAGAIN, which maps to resource_unavailable_try_again, also
        // where EWOULDBLOCK is a different value.
        const int error = errno == EWOULDBLOCK ? EAGAIN : errno;
        ::close(int(handle_));
        errno = error;
        failed("flock");
    }
}

AppendFile::~AppendFile() {
    ::close(int(handle_));
}

bool AppendFile::endsWithLineEnd() const {
    const off_t size = lseek(int(handle_), 0, SEEK_END);
    char last = '\n';
    // A failed read counts as a line end, so it never forces an extra newline.
    return size <= 0 || pread(int(handle_), &last, 1, size - 1) != 1 || last == '\n';
}

void AppendFile::cutBackTo(long long size) {
    // errno is saved and restored so that failed() reports the write's error, not ftruncate's.
    const int error = errno;
    if (::ftruncate(int(handle_), off_t(size)) != 0)
        closeBeforeNext_ = true;
    errno = error;
}

void AppendFile::appendSynced(const char* data, std::size_t size) {
    if (closeBeforeNext_ && endsWithLineEnd())
        closeBeforeNext_ = false;
    if (closeBeforeNext_) {
        if (::write(int(handle_), "\n", 1) != 1)
            failed("write");
        closeBeforeNext_ = false;
    }
    struct stat before {};
    if (::fstat(int(handle_), &before) != 0)
        failed("fstat");
    const ssize_t written = ::write(int(handle_), data, size);
    if (written < 0 || std::size_t(written) != size) {
        // A short write sets no errno, so it is reported as a full disk.
        if (written >= 0)
            errno = ENOSPC;
        cutBackTo(before.st_size);
        failed("write");
    }
    if (fdatasync(int(handle_)) != 0) {
        cutBackTo(before.st_size);
        failed("fdatasync");
    }
}

}  // namespace vek
