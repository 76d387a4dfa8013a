// The firmware image as a stream of text lines, read without ever holding
// the whole file (or even a whole line) in memory.
//
// Line rules: a line ends at LF or CR LF and holds neither; a CR not
// followed by LF is dropped; a Ctrl-Z (0x1A) at the start of a line ends
// the file; lines have no length limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "file_handle.h"
#include "sha256.h"

namespace vizor {

// What the file was when it was checked: a change of size or time since
// then means it is being copied, truncated or rewritten.
struct FileStamp {
    int64_t size = -1;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

class ImageFile {
public:
    ImageFile() = default;
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Names the file; nothing is opened yet.
    void Bind(std::string path);
    const std::string& Path() const { return m_path; }

    // Opens (again) at the start. False with Error() on failure.
    [[nodiscard]] bool Open();
    // Back to the start of the file already open: the descriptor that was
    // checked is the one that is read again. False with Error() on failure.
    [[nodiscard]] bool Rewind();
    void Close();
    bool IsOpen() const { return m_file.IsOpen(); }
    // Size and modification time of the open file; false with Error().
    [[nodiscard]] bool Stamp(FileStamp& stamp);
    // No line is left to read (the end, a Ctrl-Z, or a read error).
    bool AtEnd();

    // Pieces of one line's text, in order; a line may arrive in many pieces.
    using LineSink = std::function<void(const uint8_t* data, std::size_t size)>;

    // Reads the next line, handing its text to `sink` (may be empty).
    // False at the end of the file or on a read error (then Failed()).
    bool ReadLine(const LineSink& sink);
    bool Failed() const { return !m_error.empty(); }

    // SHA-256 of every byte read from the start of the file, taken in the
    // same reads as the lines: StartDigest() right after Open() or
    // Rewind(), FinishDigest() once the lines are read (it reads what a
    // Ctrl-Z left unread). Lowercase hex, or "" when the file could not be
    // read to its end. Rewind() or Close() drop a digest under way.
    void StartDigest();
    std::string FinishDigest();
    // "open Data/x.mot: No such file or directory", or "" when all is well.
    const std::string& Error() const { return m_error; }

private:
    bool Fill();  // false at end of file or error
    int Peek();   // next byte or -1
    void DropDigest();

    std::string m_path;
    std::string m_error;
    FileHandle m_file;
    bool m_eof = false;
    bool m_ended = false;  // Ctrl-Z seen or file exhausted
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    std::unique_ptr<Sha256> m_digest;
    uint8_t m_buf[64 * 1024];
};

// Counts the lines of an image as the streaming step will see them; -1 on
// a read error (the file's Error() tells why).
int64_t CountLines(ImageFile& file);

}  // namespace vizor
