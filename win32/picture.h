// The window's picture, decoded by the system (WIC) from the JPEG image
// that the program carries as a resource.
#pragma once

#include <windows.h>

namespace vizor::win32 {

// The RCDATA resource `name` decoded and, when larger than the box,
// scaled down to fit it with its proportions kept: a top-down 32-bit DIB
// section (opaque alpha), or null when the resource is missing or is no
// image WIC can read. COM must be initialised on the calling thread.
HBITMAP DecodePictureResource(HINSTANCE instance, const wchar_t* name, int boxWidth, int boxHeight);

}  // namespace vizor::win32
