/*
 * Writes go through stdio either straight into a device or pipe, or into a mkstemp file beside the
 * target. An empty temporary_ marks the first case, so commit() renames and discard() unlinks only
 * when it is set. The order is open(), writes to stream(), then commit(); failed writes and the
 * destructor end in discard(), which is harmless to repeat.
 */
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::string directoryOf(const std::string & path)
{
    // "out.png" gives ".", "/out.png" gives "/" and "a/out.png" gives "a".
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseNameOf(const std::string & path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// mkstemp creates files readable by the owner only; the output should get the usual permissions.
void applyUmask(int fd)
{
    // The mask can only be read by replacing it, hence the second call. A mask of 022 turns 0666
    // into 0644.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

} // namespace

OutputFile::~OutputFile()
{
    discard();
}

bool isSpecialFile(const std::string & path)
{
    struct stat status;
    // A missing path returns false and so takes the temporary file route.
    return stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

bool OutputFile::open(const std::string & target, std::string * error)
{
    discard();
    target_ = target;
    if (isSpecialFile(target)) {
        stream_ = fopen(target.c_str(), "wb");
        if (!stream_) {
            *error = "cannot write " + target + ": " + strerror(errno);
            return false;
        }
        return true;
    }
    // Hidden, and named after the target so that a leftover from a killed run is recognisable.
    std::string pattern = directoryOf(target) + "/." + baseNameOf(target) + ".kest-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = "cannot create a file in " + directoryOf(target) + ": " + strerror(errno);
        return false;
    }
    applyUmask(fd);
    // Recorded before fdopen so that discard() can unlink the file if that fails.
    temporary_ = name.data();
    stream_ = fdopen(fd, "wb");
    if (!stream_) {
        *error = "cannot write " + temporary_ + ": " + strerror(errno);
        // No stream owns the descriptor yet, so discard() would not close it.
        close(fd);
        discard();
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string * error)
{
    if (!stream_) {
        *error = "no output open for " + target_;
        return false;
    }
    const bool written = fflush(stream_) == 0 && !ferror(stream_);
    // fclose may overwrite errno, so the flush's reason is kept for the message.
    const int savedErrno = errno;
    const bool closed = fclose(stream_) == 0;
    // fclose releases the stream even when it fails; discard() must not close it again.
    stream_ = nullptr;
    if (!written || !closed) {
        *error = "cannot write " + target_ + ": " + strerror(written ? errno : savedErrno);
        discard();
        return false;
    }
    if (temporary_.empty()) {
        return true; // written in place
    }
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
        *error = "cannot create " + target_ + ": " + strerror(errno);
        discard();
        return false;
    }
    temporary_.clear();
    return true;
}

void OutputFile::discard()
{
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
}

bool isSameFile(const std::string & a, const std::string & b)
{
    struct stat sa;
    struct stat sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) {
        return false;
    }
    // Inode numbers are unique only within one device.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
