// The window in the guest, for the bench: Qt's offscreen platform, the
// button pressed once the window is up, and what the installer would see
// written to standard output as it changes (log lines, streaming, the
// first port entry's status tip), until the host ends it.
#include <QAction>
#include <QTimer>
#include <cstdio>

#include "main_window.h"
#include "vizor_application.h"

int main(int argc, char** argv) {
    vizor::VizorApplication app(argc, argv);
    vizor::TForm1 form;
    qsizetype printed = 0;
    bool pressed = false;
    bool streaming = false;
    QString tip;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const QStringList lines = form.LogLines();
        for (; printed < lines.size(); ++printed)
            std::printf("log: %s\n", lines[printed].toUtf8().constData());
        if (form.StreamingNow() != streaming) {
            streaming = form.StreamingNow();
            std::printf("streaming: %s\n", streaming ? "yes" : "no");
        }
        if (form.PortItems[0]->statusTip() != tip) {
            tip = form.PortItems[0]->statusTip();
            std::printf("COM1: %s\n", tip.toUtf8().constData());
        }
        if (!pressed) {
            pressed = true;
            form.PulsanteClick();
        }
        std::fflush(stdout);
    });
    tick.start(50);
    return app.exec();
}
