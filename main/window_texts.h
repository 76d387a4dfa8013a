// The window's own texts beyond the message catalogue: the question before
// closing during an update, and the time left on the progress bar. Like
// the catalogue, language 1 is Italian and every other language English.
#pragma once

#include <QString>
#include <cstdint>

namespace vizor::window_texts {

inline bool Italian(uint8_t languageIndex) { return languageIndex == 1; }

inline QString CloseWhileStreamingQuestion(uint8_t language) {
    return Italian(language)
               ? QStringLiteral("Il firmware \u00e8 in scrittura nella centrale.\n"
                                "Chiudendo ora la centrale resta senza un firmware funzionante.\n\n"
                                "Chiudere comunque?")
               : QStringLiteral("The firmware is being written to the panel.\n"
                                "Closing now leaves the panel without working firmware.\n\n"
                                "Close anyway?");
}
inline QString CloseAnyway(uint8_t language) {
    return Italian(language) ? QStringLiteral("Chiudi comunque") : QStringLiteral("Close anyway");
}
inline QString KeepUpdating(uint8_t language) {
    return Italian(language) ? QStringLiteral("Continua l'aggiornamento")
                             : QStringLiteral("Keep updating");
}
// After an identification that failed on a port whose last update was cut
// short: reprogram the panel as that update's brand and language?
inline QString RecoveryQuestion(uint8_t language, const QString& port, const QString& brand,
                                const QString& panelLanguage, const QString& image) {
    return Italian(language)
               ? QStringLiteral(
                     "La centrale su %1 non risponde: l'ultimo aggiornamento su questa "
                     "porta \u00e8 stato interrotto e la centrale \u00e8 rimasta senza "
                     "un firmware funzionante.\n\n"
                     "Riprogrammarla come %2, %3 con l'immagine %4?\n"
                     "Dopo la conferma, resettare la centrale quando richiesto.")
                     .arg(port, brand, panelLanguage, image)
               : QStringLiteral(
                     "The panel on %1 does not answer: the last update on this port was "
                     "cut short and left the panel without working firmware.\n\n"
                     "Reprogram it as %2, %3 with the image %4?\n"
                     "After confirming, reset the panel when asked.")
                     .arg(port, brand, panelLanguage, image);
}
inline QString Reprogram(uint8_t language) {
    return Italian(language) ? QStringLiteral("Riprogramma") : QStringLiteral("Reprogram");
}
inline QString DoNotReprogram(uint8_t language) {
    return Italian(language) ? QStringLiteral("Non ora") : QStringLiteral("Not now");
}
// "42%  1:05 left": the bar's text while the image streams.
inline QString StreamProgress(uint8_t language, int percent, int secondsLeft) {
    const QString left = QStringLiteral("%1:%2").arg(secondsLeft / 60).arg(secondsLeft % 60, 2, 10,
                                                                           QLatin1Char('0'));
    return Italian(language) ? QStringLiteral("%1%  mancano %2").arg(percent).arg(left)
                             : QStringLiteral("%1%  %2 left").arg(percent).arg(left);
}

}  // namespace vizor::window_texts
