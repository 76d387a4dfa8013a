// SIGTERM, SIGINT and SIGHUP turned into an ordinary event of the GUI
// thread: the handler only writes the signal's number into a pipe, and a
// socket notifier on the other end reports it, so the window can stop an
// update cleanly instead of dying half-way.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace vizor {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one instance per process.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void Received(int signal);

private:
    void Drain();
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace vizor
