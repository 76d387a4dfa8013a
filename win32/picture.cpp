/*
 * Decodes an image stored as an RCDATA resource into a GDI bitmap through WIC. The resource bytes
 * are wrapped in a WIC stream, the first frame is decoded, scaled down only when it exceeds the
 * box, converted to premultiplied 32-bit BGRA and copied into a top-down DIB section. The local
 * ComPtr releases each interface on every return, so any failed step simply returns null.
 */
#include "picture.h"

#include <wincodec.h>

#include <algorithm>

namespace vizor::win32 {
namespace {

// Releases a COM interface when it goes out of scope.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() {
        if (m_p != nullptr) m_p->Release();
    }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    // Hands the raw slot to a creating call without releasing what it already holds, so each
    // ComPtr here is filled only once.
    T** Out() { return &m_p; }
    T* operator->() const { return m_p; }
    T* Get() const { return m_p; }

private:
    T* m_p = nullptr;
};

}  // namespace

HBITMAP DecodePictureResource(HINSTANCE instance, const wchar_t* name, int boxWidth,
                              int boxHeight) {
    HRSRC found = FindResourceW(instance, name, MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (found == nullptr) return nullptr;
    HGLOBAL loaded = LoadResource(instance, found);
    const DWORD size = SizeofResource(instance, found);
    auto* bytes = static_cast<BYTE*>(LockResource(loaded));
    // The bytes belong to the loaded module's resource section and need no freeing.
    if (bytes == nullptr || size == 0) return nullptr;

    ComPtr<IWICImagingFactory> factory;
    if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IWICImagingFactory, reinterpret_cast<void**>(factory.Out()))))
        return nullptr;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    if (FAILED(factory->CreateStream(stream.Out())) ||
        FAILED(stream->InitializeFromMemory(bytes, size)) ||
        FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr,
                                                WICDecodeMetadataCacheOnDemand, decoder.Out())) ||
        FAILED(decoder->GetFrame(0, frame.Out())))
        return nullptr;
    UINT width = 0;
    UINT height = 0;
    if (FAILED(frame->GetSize(&width, &height)) || width == 0 || height == 0) return nullptr;

    // Scaled down only: a small picture stays as it is, centred in its box.
    UINT shownWidth = width;
    UINT shownHeight = height;
    // Example: a 178x200 image in an 89x113 box gives scale min(0.5, 0.565) = 0.5, so it is shown
    // at 89x100.
    if (boxWidth > 0 && boxHeight > 0 &&
        (width > static_cast<UINT>(boxWidth) || height > static_cast<UINT>(boxHeight))) {
        const double scale = std::min(static_cast<double>(boxWidth) / width,
                                      static_cast<double>(boxHeight) / height);
        // Adding 0.5 rounds to the nearest pixel; the max of 1 keeps a very thin image from ending
        // up zero pixels wide.
        shownWidth = std::max(1u, static_cast<UINT>(width * scale + 0.5));
        shownHeight = std::max(1u, static_cast<UINT>(height * scale + 0.5));
    }
    ComPtr<IWICBitmapScaler> scaler;
    ComPtr<IWICFormatConverter> converter;
    if (FAILED(factory->CreateBitmapScaler(scaler.Out())) ||
        FAILED(scaler->Initialize(frame.Get(), shownWidth, shownHeight,
                                  WICBitmapInterpolationModeFant)) ||
        FAILED(factory->CreateFormatConverter(converter.Out())) ||
        FAILED(converter->Initialize(scaler.Get(), GUID_WICPixelFormat32bppPBGRA,
                                     WICBitmapDitherTypeNone, nullptr, 0,
                                     WICBitmapPaletteTypeCustom)))
        return nullptr;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = static_cast<LONG>(shownWidth);
    // A negative height makes the first row the top one, matching WIC's row order, so CopyPixels
    // can write straight into the section.
    info.bmiHeader.biHeight = -static_cast<LONG>(shownHeight);  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pixels = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
    if (bitmap == nullptr) return nullptr;
    // Rows of 32 bits per pixel are always DWORD-aligned, so width times four is the DIB's stride.
    const UINT stride = shownWidth * 4;
    if (FAILED(converter->CopyPixels(nullptr, stride, stride * shownHeight,
                                     static_cast<BYTE*>(pixels)))) {
        // On failure the bitmap is freed here; on success the caller owns it.
        DeleteObject(bitmap);
        return nullptr;
    }
    return bitmap;
}

}  // namespace vizor::win32
