// The application object: an error escaping any event handler is shown to
// the operator in a modal box, and the window and its timers carry on.
#pragma once

#include <QApplication>

namespace vizor {

class VizorApplication : public QApplication {
public:
    VizorApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

// Shows `message` in a modal error box captioned with the window's caption.
void ShowHandlerError(const QString& message);

}  // namespace vizor
