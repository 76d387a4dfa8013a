// The window's own texts beyond the message catalogue, as the Qt window
// words them (main/window_texts.h): the question before closing during an
// update, the offer to reprogram a half-written panel, the time left on the
// progress bar. Language 1 is Italian and every other language English.
#pragma once

#include <cstdint>
#include <string>

namespace vizor::win32::form_texts {

inline bool Italian(uint8_t languageIndex) { return languageIndex == 1; }

inline std::wstring CloseWhileStreamingQuestion(uint8_t language) {
    return Italian(language) ? L"Il firmware \u00e8 in scrittura nella centrale.\n"
                               L"Chiudendo ora la centrale resta senza un firmware funzionante.\n\n"
                               L"Chiudere comunque?"
                             : L"The firmware is being written to the panel.\n"
                               L"Closing now leaves the panel without working firmware.\n\n"
                               L"Close anyway?";
}
inline std::wstring CloseAnyway(uint8_t language) {
    return Italian(language) ? L"Chiudi comunque" : L"Close anyway";
}
inline std::wstring KeepUpdating(uint8_t language) {
    return Italian(language) ? L"Continua l'aggiornamento" : L"Keep updating";
}

inline std::wstring RecoveryQuestion(uint8_t language, const std::wstring& port,
                                     const std::wstring& brand, const std::wstring& panelLanguage,
                                     const std::wstring& image) {
    if (Italian(language))
        return L"La centrale su " + port +
               L" non risponde: l'ultimo aggiornamento su questa porta \u00e8 stato interrotto e "
               L"la centrale \u00e8 rimasta senza un firmware funzionante.\n\nRiprogrammarla "
               L"come " +
               brand + L", " + panelLanguage + L" con l'immagine " + image +
               L"?\nDopo la conferma, resettare la centrale quando richiesto.";
    return L"The panel on " + port +
           L" does not answer: the last update on this port was cut short and left the panel "
           L"without working firmware.\n\nReprogram it as " +
           brand + L", " + panelLanguage + L" with the image " + image +
           L"?\nAfter confirming, reset the panel when asked.";
}
inline std::wstring Reprogram(uint8_t language) {
    return Italian(language) ? L"Riprogramma" : L"Reprogram";
}
inline std::wstring DoNotReprogram(uint8_t language) {
    return Italian(language) ? L"Non ora" : L"Not now";
}

// "42%  1:05 left": the bar's text while the image streams.
inline std::wstring StreamProgress(uint8_t language, int percent, int secondsLeft) {
    std::wstring seconds = std::to_wstring(secondsLeft % 60);
    if (seconds.size() < 2) seconds.insert(0, 1, L'0');
    const std::wstring left = std::to_wstring(secondsLeft / 60) + L":" + seconds;
    return std::to_wstring(percent) +
           (Italian(language) ? L"%  mancano " + left : L"%  " + left + L" left");
}

}  // namespace vizor::win32::form_texts
