#include "image_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vizor {
namespace {
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCtrlZ = 0x1A;

// What a path that is not a regular file turned out to be.
const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}
}  // namespace

ImageFile::~ImageFile() { Close(); }

void ImageFile::DropDigest() {
    if (m_digest != nullptr) EVP_MD_CTX_free(m_digest);
    m_digest = nullptr;
}

void ImageFile::StartDigest() {
    DropDigest();
    m_digest = EVP_MD_CTX_new();
    if (m_digest != nullptr && EVP_DigestInit_ex(m_digest, EVP_sha256(), nullptr) != 1)
        DropDigest();
}

std::string ImageFile::FinishDigest() {
    if (m_digest == nullptr) return {};
    // The hash is of the whole file, as sha256sum sees it, not of the lines.
    while (!Failed() && Fill()) m_pos = m_len;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    const bool done = !Failed() && m_eof && EVP_DigestFinal_ex(m_digest, sum, &size) == 1;
    DropDigest();
    if (!done) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[sum[i] >> 4];
        hex += kHex[sum[i] & 0x0F];
    }
    return hex;
}

void ImageFile::Bind(std::string path) {
    Close();
    m_path = std::move(path);
    m_error.clear();
}

bool ImageFile::Open() {
    Close();
    m_error.clear();
    // Without blocking: opening a named pipe would wait for a writer.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0) {
        m_error = "open " + m_path + ": " + std::strerror(errno);
        return false;
    }
    // Judged on what was opened, not on the name, so nothing can be swapped
    // in between. Only a regular file has an end to read to.
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) {
        m_error = "open " + m_path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        m_error = "open " + m_path + ": this is " + std::string(KindOf(info.st_mode)) +
                  ", not a firmware file";
        Close();
        return false;
    }
    return true;
}

bool ImageFile::Rewind() {
    if (m_fd < 0) {
        m_error = "read " + m_path + ": the file is not open";
        return false;
    }
    if (::lseek(m_fd, 0, SEEK_SET) != 0) {
        m_error = "seek " + m_path + ": " + std::strerror(errno);
        return false;
    }
    m_error.clear();
    m_eof = false;
    m_ended = false;
    m_pos = 0;
    m_len = 0;
    DropDigest();
    return true;
}

bool ImageFile::Stamp(FileStamp& stamp) {
    struct stat info {};
    if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
        m_error = "stat " + m_path + ": " + std::strerror(m_fd < 0 ? EBADF : errno);
        return false;
    }
    stamp.size = static_cast<int64_t>(info.st_size);
    stamp.modifiedSeconds = static_cast<int64_t>(info.st_mtim.tv_sec);
    stamp.modifiedNanoseconds = static_cast<int64_t>(info.st_mtim.tv_nsec);
    return true;
}

bool ImageFile::AtEnd() {
    if (m_ended || m_fd < 0 || Failed()) return true;
    const int next = Peek();
    return next < 0 || next == kCtrlZ;
}

void ImageFile::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    DropDigest();
    m_eof = false;
    m_ended = false;
    m_pos = 0;
    m_len = 0;
}

bool ImageFile::Fill() {
    if (m_eof || m_fd < 0) return false;
    for (;;) {
        ssize_t got = ::read(m_fd, m_buf, sizeof m_buf);
        if (got > 0) {
            if (m_digest != nullptr &&
                EVP_DigestUpdate(m_digest, m_buf, static_cast<std::size_t>(got)) != 1)
                DropDigest();
            m_pos = 0;
            m_len = static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) m_error = "read " + m_path + ": " + std::strerror(errno);
        m_eof = true;
        return false;
    }
}

int ImageFile::Peek() {
    if (m_pos == m_len && !Fill()) return -1;
    return m_buf[m_pos];
}

bool ImageFile::ReadLine(const LineSink& sink) {
    if (m_ended || m_fd < 0 || Failed()) return false;
    int first = Peek();
    if (first < 0 || first == kCtrlZ) {
        m_ended = true;
        return false;
    }
    for (;;) {
        if (m_pos == m_len && !Fill()) return !Failed();  // last line without a line end
        // Hand over the run of plain bytes in one piece.
        std::size_t start = m_pos;
        while (m_pos < m_len && m_buf[m_pos] != kLf && m_buf[m_pos] != kCr) ++m_pos;
        if (m_pos > start) sink(m_buf + start, m_pos - start);
        if (m_pos == m_len) continue;
        uint8_t end = m_buf[m_pos++];
        if (end == kLf) return true;
        // A CR ends the line only together with a following LF; alone it is dropped.
        int next = Peek();
        if (next == kLf) {
            ++m_pos;
            return true;
        }
        if (Failed()) return false;
    }
}

int64_t CountLines(ImageFile& file) {
    int64_t count = 0;
    const ImageFile::LineSink ignore = [](const uint8_t*, std::size_t) {};
    while (file.ReadLine(ignore)) ++count;
    return file.Failed() ? -1 : count;
}

}  // namespace vizor
