// The window's command and control numbers: the window answers them, and
// the test driver that takes it through an update sends them.
#pragma once

namespace vizor::win32 {

// Controls of the client area.
inline constexpr int kDialogBoxId = 101;
inline constexpr int kPulsanteId = 102;
inline constexpr int kProgressBar1Id = 103;
inline constexpr int kImage2Id = 104;

// Menu commands: COM1..COM8, then the 24 languages in menu order.
inline constexpr int kPortCommandFirst = 1001;      // COM1
inline constexpr int kLanguageCommandFirst = 1101;  // ITALIANO

// The window class, so that a driver finds the window among others.
inline constexpr const wchar_t* kWindowClass = L"VizorTForm1";

// The question buttons (close while streaming, reprogram a half-written
// panel): a driver answers them with TDM_CLICK_BUTTON.
inline constexpr int kAnswerYes = 201;  // close anyway / reprogram
inline constexpr int kAnswerNo = 202;   // keep updating / not now

}  // namespace vizor::win32
