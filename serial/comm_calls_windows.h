// The system's communications calls as the Windows port layer makes them,
// through one table: the program uses the system's own, and a unit test puts
// a double in their place to see what the layer does to a port that Wine
// cannot show (the modem lines, the DCB written at close, a cancelled
// transfer). Not part of the layer's face (scomm.h).
#pragma once

#include <windows.h>

namespace scomm {

struct CommCalls {
    HANDLE(WINAPI* CreateFileW)
    (LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* CloseHandle)(HANDLE);
    BOOL(WINAPI* GetCommState)(HANDLE, LPDCB);
    BOOL(WINAPI* SetCommState)(HANDLE, LPDCB);
    BOOL(WINAPI* GetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
    BOOL(WINAPI* SetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
    BOOL(WINAPI* SetupComm)(HANDLE, DWORD, DWORD);
    BOOL(WINAPI* PurgeComm)(HANDLE, DWORD);
    BOOL(WINAPI* ClearCommError)(HANDLE, LPDWORD, LPCOMSTAT);
    BOOL(WINAPI* EscapeCommFunction)(HANDLE, DWORD);
    BOOL(WINAPI* ReadFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* GetOverlappedResult)(HANDLE, LPOVERLAPPED, LPDWORD, BOOL);
    BOOL(WINAPI* CancelIoEx)(HANDLE, LPOVERLAPPED);
};

// The calls in use; the system's unless a test put others in their place.
CommCalls& Calls();
// The system's own calls.
const CommCalls& SystemCommCalls();

}  // namespace scomm
