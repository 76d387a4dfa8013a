/*
 * Names the application and overrides notify. An exception thrown while an event is delivered is
 * caught there and shown with ShowHandlerError, and that event then counts as not handled.
 */
#include "vizor_application.h"

#include <QMessageBox>
#include <exception>

#include "main_window.h"

namespace vizor {

VizorApplication::VizorApplication(int& argc, char** argv) : QApplication(argc, argv) {
    setApplicationName(QStringLiteral("vizor"));
    setApplicationVersion(QStringLiteral("2.0.15"));
}

bool VizorApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        ShowHandlerError(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowHandlerError(QStringLiteral("Unexpected error"));
    }
    return false;
}

void ShowHandlerError(const QString& message) {
    QMessageBox::critical(nullptr, QString::fromLatin1(kWindowCaption), message);
}

}  // namespace vizor
