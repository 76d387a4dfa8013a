// What each system's file of the serial layer gives the shared one: not
// part of the layer's face (scomm.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scomm.h"

namespace scomm {

// The reason a failed open gives, from comm.OsError and this system's error
// code in comm.OsErrno, for the installer: "COM3: open /dev/ttyUSB0:
// Permission denied; the user must be in the dialout group ...".
std::string OpenFailureReason(const TComm& comm, const std::string& name,
                              const std::string& device);

// Opens `devicePath` for `comm`, exclusively; with `configure` the line is
// set up for the layer, else it is left as it was found (a probe).
bool OpenDevice(TComm& comm, const std::string& devicePath, bool configure);
// The system's error code for "no such device", for a port with none.
extern const int kNoDeviceError;

// VIZOR_PORTS's entries, split at the colons: entry n is port n+1's ("" for
// none); entries past the eighth go to `ignored`, when given.
PortTable PortTableFromList(std::string_view list, std::vector<std::string>* ignored);

#if defined(_WIN32)
// Windows' UTF-16 as the layer's UTF-8 (scomm_windows.cpp).
std::string Utf8Of(std::wstring_view text);
// The COM names the system lists as present, by number ("COM2" before
// "COM10"), from the serial drivers' list in the registry
// (port_watch_windows.cpp).
std::vector<std::string> PresentComPorts();
// The number of a COM name ("COM12", "\\.\com12", "COM12:"), 0 when it is
// none or past COM256, the highest the system gives.
int ComNumber(std::string_view name);
#endif

}  // namespace scomm
