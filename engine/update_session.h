// The update engine: one panel's identification and update session, with
// no window. A front end (the window, the command line) presses, steps the
// session with a tick every 50 ms, and draws what the session reports to
// its observers: log lines, progress, the button's state, the verdict.
// Plain C++: several sessions run side by side in one process, each with
// its own port, image and worker.
//
// Who owns what, as the code holds it:
// - One thread drives a session: the first that calls it. Every public call
//   (settings, observers, Press, Tick, Poll, RequestStop, the accessors)
//   and every observer call happens on it; a call from another thread stops
//   the program (OwningThread), in every build, rather than race. The one
//   exception is the settings' wake-up, called on the worker, which must
//   not touch the session.
// - The session's two blocking stretches, the identification read (a
//   little over 2 s) and the image streaming, run on a worker thread. What
//   a stretch works with (the session port, the image file, what the read
//   and the stream found) is one struct, Stretch. The worker's job is a
//   plain function that gets that struct and the stream's atomic counters,
//   nothing else of the session; the driving thread reaches the struct only
//   through Held(), which refuses while a stretch runs, so what a stretch
//   wrote is read only after Poll() has taken (joined) it.
// - The session's variables are private. A front end reads them through
//   the observer events and the few accessors below; its settings go in
//   through Configure() and count from the next press, so a session under
//   way keeps the ones it started with.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "identification.h"
#include "image_authenticity.h"
#include "image_check.h"
#include "image_file.h"
#include "image_folders.h"
#include "image_stream.h"
#include "owning_thread.h"
#include "pacing.h"
#include "scomm.h"
#include "worker.h"

namespace vizor {

// The update session's states, by their value.
enum class SessionStates : uint8_t {
    Idle = 0,
    AwaitLoader = 1,
    AwaitSync = 2,
    AwaitStart = 3,
    Streaming = 4,
    AwaitVerdict = 5,
    HandshakeFailed = 6,
};

// One line of the log: empty, a catalogue message (each front end renders
// it in its language at the moment it draws it), or a technical text in
// UTF-8 that stands as it is.
struct LogLine {
    enum class Kind : uint8_t { Empty, Message, Text };
    Kind kind = Kind::Empty;
    int message = 0;
    std::string text;

    static LogLine Blank() { return {}; }
    static LogLine Message(int number) { return {Kind::Message, number, {}}; }
    static LogLine Text(std::string text) { return {Kind::Text, 0, std::move(text)}; }
    bool operator==(const LogLine&) const = default;
};

// How a session ended.
enum class Verdict : uint8_t {
    Success,             // the loader answered after the image (message 9)
    ProgrammingError,    // no answer, or the image did not go out whole (message 10)
    CommunicationError,  // no identification, or the line was lost before the image
    NotUpdatable,        // another firmware release (messages 3, 4, 5)
    NoImage,             // no catalogue row, or the image cannot be read
    HandshakeFailed,     // no "START" in 30 tries (message 8)
    Stopped,             // stopped on request (window closed, signal)
    NoLoader,            // no boot loader within the wait a front end allows
};
// "success", "programming-error", ... for summaries and machine output.
const char* VerdictName(Verdict verdict);

struct Progress {
    int64_t sent = 0;   // lines whose pause is over
    int64_t total = 0;  // lines of the image
    double secondsLeft = 0;
};

// What an identification found.
struct Identification {
    std::string block;  // the 50 bytes as they came, zeros included
    std::string text;   // the block as a log line (UTF-8)
    std::string brandKey;
    std::string languageKey;
    bool answered = false;    // "FW" found
    bool updatable = false;   // "FW:02.00" found
    std::string portFailure;  // why the port did not open, or ""
};

// A port by its number in the port table (COM1..COM8), or by device path.
struct PortRef {
    int number = 0;      // 1..8 when `device` is empty
    std::string device;  // a device path, used as it is

    std::string Name() const;  // "COM3" or the device path
};

// What a session that reached the reset request is about to do: told once,
// as it asks for the reset, before anything is sent to the panel.
struct SessionPlan {
    PortRef port;
    std::string identification;  // the identification line; "" for a recovery
    std::string brandKey;
    std::string languageKey;
    std::string imagePath;  // absolute where it can be made so
    int64_t imageSize = 0;
    std::string imageSha256;  // lowercase hex
    ImageAuthenticity authenticity;  // against SHA256SUMS and its signature
    int64_t lines = 0;
    bool recovery = false;  // started without the identification read
};

// How a session ended, told just before Ended().
struct SessionOutcome {
    Verdict verdict = Verdict::Success;
    int64_t linesSent = 0;      // image lines whose pause is over
    int64_t lines = 0;          // lines of the image; 0 when none was prepared
    bool imageStarted = false;  // the first image line went out
    std::string why;            // in the log's words; "" on success
    bool recovery = false;
};

class SessionObserver {
public:
    virtual ~SessionObserver() = default;
    // A press was taken: the identification starts on this port.
    virtual void Started(const PortRef& /*port*/) {}
    virtual void Logged(const LogLine& /*line*/) {}
    virtual void Progressed(const Progress& /*progress*/) {}
    virtual void ButtonChanged(bool /*enabled*/) {}
    // A blocking stretch runs on the worker: the front end holds its menus.
    virtual void HeldChanged(bool /*held*/) {}
    // The one-shot delay was armed for this long.
    virtual void DelayArmed(int /*milliseconds*/) {}
    virtual void Identified(const Identification& /*found*/) {}
    virtual void ImageChosen(const std::string& /*path*/, int64_t /*lines*/) {}
    // The image is checked and the reset is about to be asked for.
    virtual void Planned(const SessionPlan& /*plan*/) {}
    // The first image line is about to go out: from here on the panel's
    // firmware is being replaced, and only a success leaves it whole.
    virtual void ImageStarting() {}
    virtual void Concluded(const SessionOutcome& /*outcome*/) {}
    virtual void Ended(Verdict /*verdict*/) {}
};

// Reads the 50-byte identification block (blocks a little over 2 s) and
// judges it. `menuLanguage`, when set, overrides the panel's language.
Identification IdentifyPanel(const PortRef& port, std::optional<uint8_t> menuLanguage);

// The image a panel would get, opened and judged before anyone resets the
// panel: the file that was checked is the one that is streamed.
struct PreparedImage {
    bool catalogued = false;  // a catalogue row fits the keys
    ImageLookup lookup;
    std::string problem;  // why it cannot be sent, or ""
    int64_t lines = 0;
    FileStamp stamp;
    std::string sha256;  // of the whole file, lowercase hex
    // The image against the checksum list beside it; a refusal is also the
    // `problem`.
    ImageAuthenticity authenticity;
};
// Looks the image up, opens it into `file` and checks it, then holds the
// hash of what was read against the checksum list and its signature under
// the policy in force; on success `file` is left open at its start.
// Blocks for a read of the whole file. `exactImage`, when not "", is the
// file to send whatever the folders hold (a recovery that sends what the
// cut-short update sent).
PreparedImage PrepareImage(const std::string& explicitFolder, const std::string& brandKey,
                           const std::string& languageKey, ImageFile& file,
                           const std::string& exactImage = {});

// How a stop request treats an image that is going out.
enum class StopMode : uint8_t {
    Now,          // after the line being sent: the panel is left half-written
    SpareStream,  // let an image that is going out finish and take its verdict;
                  // stop only what has not reached the image yet
};

// What a front end gives a session before a press.
struct SessionSettings {
    // The folder the catalogue's images are read from; "" for the usual
    // places (see ImageFolders).
    std::string imageFolder;
    // How long a session may wait for the boot loader (states 1 and 2,
    // from the reset request) before it ends with Verdict::NoLoader; zero
    // waits for ever, as an installer at the window expects.
    std::chrono::milliseconds loaderWaitLimit{0};
    // Called from the worker when a stretch is done, so a front end can
    // Poll() at once instead of at its next tick. Must not touch the session.
    std::function<void()> wake;
};

class UpdateSession {
public:
    using Clock = std::chrono::steady_clock;

    // `clock` gives the time the session's delays count by (tests may run
    // their own); the steady clock when empty.
    explicit UpdateSession(std::function<Clock::time_point()> clock = {});
    // A stream still running stops after its line; a read runs out its
    // window. May run on another thread than the driving one, once that one
    // is done with the session.
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // Taken at the next press or recovery; a session under way keeps the
    // settings it started with.
    void Configure(SessionSettings settings);
    void AddObserver(SessionObserver* observer);
    void RemoveObserver(SessionObserver* observer);

    // The action button. Taken only when no session is past state 1 and no
    // stretch runs; a press in state 1 ends the waiting session first. The
    // identification read starts on the worker; its result is taken by the
    // next Poll() or Tick().
    void Press(const PortRef& port, std::optional<uint8_t> menuLanguage);
    // A session for a panel whose firmware no longer answers (an update
    // cut short): no identification read; the keys are taken as if the
    // panel had reported them. The image is prepared and checked on the
    // worker as for every update, then the reset is asked for and states
    // 1-5 run as usual. "" when it started; else why not (keys the
    // catalogue does not know, listing the ones it does, or a session
    // under way), and nothing was reported.
    // `imagePath`, when not "", is the very file to send (checked as any
    // image); else the catalogue's file from the usual folders.
    std::string StartRecovery(const PortRef& port, const std::string& brandKey,
                              const std::string& languageKey, const std::string& imagePath = {});
    // One step of the session, every 50 ms (takes finished stretches first).
    void Tick();
    // Takes finished stretches only: no step of the state machine.
    void Poll();
    // Stop on request (`by` says who, "by SIGTERM"): a stream stops after
    // the line being sent (unless `mode` spares it); a session waiting on
    // the loader ends at once; one whose image went out whole still takes
    // its verdict, and so does a stop that came after the last line. A
    // stopped session's verdict is Stopped. False when there was nothing
    // left to stop.
    bool RequestStop(const std::string& by, StopMode mode = StopMode::Now);

    // For a front end going away: a stream stops after its line, a read
    // runs out its window, and the worker is waited for. Nothing is reported.
    void Shutdown();

    // Under way: identifying, waiting on the loader, streaming, or waiting
    // for the verdict. A front end that is asked to quit keeps ticking
    // while this holds, so no verdict is lost.
    bool Running() const;
    SessionStates State() const;
    bool Recovery() const;
    bool IdentificationRunning() const;
    bool StreamingNow() const;
    bool ButtonEnabled() const;
    // Image lines whose pause is over, in this session.
    int64_t LinesSent() const;
    const std::optional<Verdict>& LastVerdict() const;
    const PortRef& Port() const;

private:
    friend class UpdateSessionTestPeer;  // defined only in the tests

    // What a stretch on the worker works with; see the opening comment.
    struct Stretch {
        // Given to the job when it starts.
        PortRef port;
        std::optional<uint8_t> menuLanguage;
        std::optional<Identification> recoveryKeys;  // a recovery: no read
        std::string imageFolder;
        std::string exactImage;  // a recovery's chosen file, or ""
        int64_t lines = 0;  // of the image to stream
        // Kept between stretches; the job uses them while it runs.
        scomm::TComm SessionPort;
        ImageFile ImageFile_;
        // The job's results.
        Identification found;
        PreparedImage prepared;
        StreamOutcome streamOutcome;
        PaceClock::time_point streamFinished;
    };
    using StretchJob = void (*)(Stretch& stretch, StreamControl& control);
    static void IdentifyJob(Stretch& stretch, StreamControl& control);
    static void StreamJob(Stretch& stretch, StreamControl& control);
    // Runs `job` on the worker, or here when no thread can be had (false).
    bool StartStretch(StretchJob job);
    // The stretch's members, for the driving thread between stretches.
    Stretch& Held();
    const Stretch& Held() const;

    Clock::time_point Now() const;
    void Emit(const std::function<void(SessionObserver&)>& call);
    void Log(LogLine line);
    void LogText(std::string text) { Log(LogLine::Text(std::move(text))); }
    void LogMessage(int number) { Log(LogLine::Message(number)); }
    // An empty line, then these catalogue messages.
    void LogParagraph(std::initializer_list<int> numbers);
    void SetButton(bool enabled);
    void SetHeld(bool held);
    void End(Verdict verdict, std::string why = {});
    // A press, or a recovery when `recoveryKeys` are given. Does nothing
    // while a session is past the wait for the loader or a stretch runs.
    void Begin(const PortRef& port, std::optional<uint8_t> menuLanguage,
               std::optional<Identification> recoveryKeys, const std::string& exactImage = {});
    void OpenSessionPort(const PortRef& port);
    void CloseSessionPort();
    void CloseImage();

    void ArmTimeOut(int milliseconds, SessionStates next);
    bool DelayRunning() const;
    void EndSession(Verdict verdict, std::string why = {});
    void EndHandshake();
    bool LineLost();
    // "device hung up", "nothing moved for 3 s", "a transfer failed: ...".
    std::string LineLossCause() const;
    bool LoaderWaitOver();
    void StepAwaitLoader();
    void StepAwaitSync();
    void StepAwaitStart();
    void StepStreaming();
    void StepAwaitVerdict();

    void FinishIdentification();
    void StartStreaming();
    void FinishStreaming();
    void ReportProgress();

    OwningThread m_owner;
    std::function<Clock::time_point()> m_clock;
    std::vector<SessionObserver*> m_observers;
    SessionSettings m_settings;  // for the next session
    SessionSettings m_active;    // of the session under way

    // --- the session's variables ---
    SessionStates SessionState = SessionStates::Idle;
    bool ImageSelected = false;
    std::string IdentificationText;  // 50 characters, one per byte, zeros included
    std::string BrandKey = "Vexa";
    std::string LanguageKey = "Italiano";
    uint8_t StartRetries = 0;
    int64_t ImageLineCount = 0;
    // SessionPort and ImageFile_ are the stretch's: Held().SessionPort.

    bool m_buttonEnabled = true;
    bool m_held = false;
    std::optional<Verdict> m_verdict;
    PortRef m_port;
    Clock::time_point m_delayUntil{};

    // The identification read on the worker.
    bool m_identifying = false;
    bool m_buttonWasEnabled = true;
    std::string m_stopWhileIdentifying;
    bool m_recovery = false;
    bool m_planned = false;       // the reset was asked for in this session
    bool m_imageStarted = false;  // its first image line went out
    Clock::time_point m_loaderWaitSince{};
    Clock::time_point m_bannerSentAt{};

    // The streaming on the worker.
    bool m_streaming = false;
    // Shared with a stream while it runs: atomics only.
    StreamControl m_streamControl;
    PaceClock::time_point m_streamStarted;
    std::string m_stopBy;
    bool m_spareNoted = false;
    bool m_verdictStopNoted = false;

    Stretch m_stretch;
    // Last member: destroyed first, so it is joined while everything the
    // worker uses still exists.
    Worker m_worker;
};

}  // namespace vizor
