// Shared set-up of the in-process window tests: the window on Qt's
// offscreen platform, COM1 pointing at a simulated panel, COM2 at a device
// that does not exist, and a working directory whose Data/ holds images.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "main_window.h"
#include "panel_sim.h"

// Readable failure messages for log lines.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace vizor::testing {

// The folder the tests run in; COM1 is <folder>/com1.
const std::filesystem::path& WorkFolder();
std::string Com1Path();

// Writes Data/<name>: a real S-record image of `bytes` random data bytes,
// made by srec_cat, 32 data bytes a record, S3 records, CR LF line ends.
// Returns the path.
std::string MakeSRecordImage(const std::string& name, int bytes);
std::string WriteImage(const std::string& name, const std::string& content);
void RemoveImages();

// The bytes a loader should receive for an image: every line's text,
// without line ends, following the image line rules.
std::string ExpectedStream(const std::string& path);

bool WaitFor(const std::function<bool()>& condition, int timeoutMs);

class WindowTest : public ::testing::Test {
protected:
    // Starts a simulated panel on COM1 (unless `withPanel` is false), then
    // the window.
    void Open(sim::SimOptions options, bool withPanel = true);
    void TearDown() override;

    // Presses the button and waits until the identification read is over
    // (it runs on the worker, the window answering meanwhile).
    void Press();
    QStringList Log() const { return m_form->LogLines(); }
    // The log without the sync-wait dots.
    QStringList LogWithoutDots() const;
    QString Msg(int number) const;

    std::unique_ptr<sim::PanelSim> m_sim;
    std::unique_ptr<TForm1> m_form;
};

}  // namespace vizor::testing
