/*
 * Decodes JPEG bytes into an RGB888 QImage with libjpeg. Any fatal libjpeg error becomes a null
 * image: the error handler jumps back to a setjmp point in DecodeInto. LoadJpegResource reads the
 * whole file through QFile, so Qt resource paths work too.
 */
#include "jpeg_picture.h"

#include <QFile>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace vizor {
namespace {

// The base field must stay first, because OnJpegError casts libjpeg's jpeg_error_mgr pointer back
// to the whole struct.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf escape;
};

// Replaces libjpeg's exit on error: control goes back to the setjmp in DecodeInto with the value
// 1.
void OnJpegError(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(manager->escape, 1);
}

void IgnoreJpegMessage(j_common_ptr) {}

// Decodes into `image`, which the caller owns, so that a longjmp out of
// libjpeg skips no destructor in this frame.
bool DecodeInto(const uint8_t* data, std::size_t size, QImage& image) {
    jpeg_decompress_struct info{};
    ErrorManager errors{};
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = OnJpegError;
    errors.base.output_message = IgnoreJpegMessage;
    // This branch is reached a second time after a longjmp; destroying the struct frees what
    // libjpeg allocated before the error.
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Three bytes per pixel match Format_RGB888, so each decoded scanline is written directly into
    // the image's row.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image = QImage(static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                   QImage::Format_RGB888);
    if (image.isNull()) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.scanLine(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

QImage DecodeJpeg(const uint8_t* data, std::size_t size) {
    QImage image;
    if (data == nullptr || size == 0 || !DecodeInto(data, size, image)) return QImage();
    return image;
}

QImage LoadJpegResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QImage();
    const QByteArray bytes = file.readAll();
    return DecodeJpeg(reinterpret_cast<const uint8_t*>(bytes.constData()),
                      static_cast<std::size_t>(bytes.size()));
}

}  // namespace vizor
