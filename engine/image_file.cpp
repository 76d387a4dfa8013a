#include "image_file.h"

#include "sha256.h"

namespace vizor {
namespace {
constexpr uint8_t kLf = 0x0A;
constexpr uint8_t kCr = 0x0D;
constexpr uint8_t kCtrlZ = 0x1A;
}  // namespace

ImageFile::~ImageFile() { Close(); }

void ImageFile::DropDigest() { m_digest.reset(); }

void ImageFile::StartDigest() {
    m_digest = std::make_unique<Sha256>();
    if (!m_digest->Good()) DropDigest();
}

std::string ImageFile::FinishDigest() {
    if (m_digest == nullptr) return {};
    // The hash is of the whole file, as sha256sum sees it, not of the lines.
    while (!Failed() && Fill()) m_pos = m_len;
    const std::string hex = !Failed() && m_eof ? m_digest->FinishHex() : std::string();
    DropDigest();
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
    // Judged on what was opened, not on the name, so nothing can be swapped
    // in between. Only a regular file has an end to read to.
    if (const std::string why = m_file.OpenRegular(m_path); !why.empty()) {
        m_error = "open " + m_path + ": " + why;
        return false;
    }
    return true;
}

bool ImageFile::Rewind() {
    if (!m_file.IsOpen()) {
        m_error = "read " + m_path + ": the file is not open";
        return false;
    }
    if (const std::string why = m_file.Rewind(); !why.empty()) {
        m_error = "seek " + m_path + ": " + why;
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
    if (const std::string why = m_file.Stamp(stamp); !why.empty()) {
        m_error = "stat " + m_path + ": " + why;
        return false;
    }
    return true;
}

bool ImageFile::AtEnd() {
    if (m_ended || !m_file.IsOpen() || Failed()) return true;
    const int next = Peek();
    return next < 0 || next == kCtrlZ;
}

void ImageFile::Close() {
    m_file.Close();
    DropDigest();
    m_eof = false;
    m_ended = false;
    m_pos = 0;
    m_len = 0;
}

bool ImageFile::Fill() {
    if (m_eof || !m_file.IsOpen()) return false;
    std::string why;
    const int64_t got = m_file.Read(m_buf, sizeof m_buf, why);
    if (got > 0) {
        if (m_digest != nullptr) {
            m_digest->Update(m_buf, static_cast<std::size_t>(got));
            if (!m_digest->Good()) DropDigest();
        }
        m_pos = 0;
        m_len = static_cast<std::size_t>(got);
        return true;
    }
    if (got < 0) m_error = "read " + m_path + ": " + why;
    m_eof = true;
    return false;
}

int ImageFile::Peek() {
    if (m_pos == m_len && !Fill()) return -1;
    return m_buf[m_pos];
}

bool ImageFile::ReadLine(const LineSink& sink) {
    if (m_ended || !m_file.IsOpen() || Failed()) return false;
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
