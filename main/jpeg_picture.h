// JPEG pictures decoded by libjpeg itself, independent of Qt's plugins.
#pragma once

#include <QImage>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace vizor {

// A null image when the data is not a JPEG libjpeg can decode.
QImage DecodeJpeg(const uint8_t* data, std::size_t size);
QImage LoadJpegResource(const QString& path);

}  // namespace vizor
