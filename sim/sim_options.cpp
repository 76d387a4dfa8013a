// Command line of vizor-panel-sim and the identification block it implies.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "panel_sim.h"

namespace sim {

namespace {

// strtol with base 0 accepts decimal, "0x" hex and, for a leading 0, octal ("010" gives 8). The
// whole text must be used up and the value must lie in [min, max]. On failure `out` is left
// untouched.
bool ParseInt(std::string_view text, long min, long max, long& out) {
    // Without this check, empty text would pass as 0, because strtol would then stop at the
    // string's end.
    if (text.empty()) return false;
    // A string_view need not end in a NUL, and strtol needs one.
    const std::string copy(text);
    char* end = nullptr;
    // Clearing errno first means an ERANGE left over from an earlier call is not taken as an
    // overflow now.
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 0);  // decimal or 0x..
    if (errno != 0 || end != copy.c_str() + copy.size() || value < min || value > max) return false;
    out = value;
    return true;
}

// Separators are skipped anywhere, even between the two digits of one byte, so "a b" gives 0xAB.
// An odd number of digits fails, and empty text gives no bytes and succeeds.
bool ParseHexBytes(std::string_view text, std::vector<uint8_t>& out) {
    out.clear();
    // The pending high nibble, or -1 when none is waiting.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == ':' || c == ',' || c == '-') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return false;
        if (high < 0) {
            high = v;
        } else {
            // Example: "4E" gives 4 * 16 + 14 = 78.
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    // Fails when a lone high nibble is left over.
    return high < 0;
}

// One table serves both directions: ParseSimOptions looks up a name, and VanishAtName looks up a
// phase.
struct VanishName {
    VanishAt at;
    const char* name;
};
constexpr VanishName kVanishNames[] = {
    {VanishAt::Ident, "ident"},         {VanishAt::LoaderWait, "loader-wait"},
    {VanishAt::Sync, "sync"},           {VanishAt::Start, "start"},
    {VanishAt::Streaming, "streaming"}, {VanishAt::Verdict, "verdict"},
};

// Nothing in this file sets the defaults written in parentheses. They come from the values the
// caller's SimOptions already holds.
const char* const kUsage =
    "Usage: vizor-panel-sim [--link PATH] [options]\n"
    "\n"
    "Plays an alarm panel (its running firmware and its boot loader) on a\n"
    "pseudo-terminal. Prints the device path on stdout, then serves until\n"
    "SIGTERM/SIGINT (or, with --exit-after-update, until its script is done).\n"
    "\n"
    "General:\n"
    "  --link PATH             make the device reachable as PATH (a symlink; a\n"
    "                          stale symlink there is replaced). A lone\n"
    "                          positional argument means the same.\n"
    "  --device PATH           play the panel on this existing line (the host side\n"
    "                          of a virtual machine's adapter, a real port) instead\n"
    "                          of a pseudo-terminal of its own; set raw, 115200 8E1\n"
    "  --report PATH           JSON report, written when an update ends and at exit\n"
    "  --dump PATH             raw image bytes received, written with the report\n"
    "  --exit-after-update     exit once the update is over (or the device vanished)\n"
    "  --linger-ms N           ...this long after the closing answer (2000)\n"
    "  --verbose               trace events on stderr\n"
    "  --help                  this text\n"
    "\n"
    "Running firmware (answers memory reads; 50-byte block at 0x200000, bytes\n"
    "outside it read as 0xFF). Default block: \"PANEL FW:02.00 Vexa L:E\" padded\n"
    "with zero bytes.\n"
    "  --firmware TEXT         firmware marker (FW:02.00); empty: left out\n"
    "  --brand TEXT            brand marker, e.g. Vexa Morva Dromi Quelt VXUK Ambo\n"
    "                          (Vexa); empty: left out\n"
    "  --language X            language marker \"L:X\" (E); empty: left out\n"
    "  --last-char C           the 50th byte: one character, or a number (0x4E)\n"
    "  --ident-text TEXT       the whole block as text, zero padded\n"
    "  --ident-hex HEX         the whole block as up to 50 hex bytes, zero padded\n"
    "  --answer-fault KIND     none|silent|bad-crc|split|noise|double (none)\n"
    "                          silent: no answer; bad-crc: wrong CRC byte;\n"
    "                          split: all but the last byte, a gap, the last byte;\n"
    "                          noise: noise bytes, then the answer;\n"
    "                          double: a second answer after a delay\n"
    "  --fault-times N         the fault hits the first N requests only (0: all)\n"
    "  --split-gap-ms N        gap of the split answer (300)\n"
    "  --noise-len N           noise bytes before the answer (5)\n"
    "  --noise-byte B          value of a noise byte, non-zero (0xAA)\n"
    "  --double-delay-ms N     delay of the second answer (100)\n"
    "  --flood-ident N         N random non-zero bytes instead of the answer\n"
    "  --seed N                seed of the random bytes (1)\n"
    "\n"
    "Reset (the installer's button): the boot loader starts a while after a good\n"
    "answer (none or double); a faulty answer leaves the panel in its firmware.\n"
    "A request during the wait is answered and restarts it. Keep the delay above\n"
    "the tool's read window (a little over 2 s): a burst that lands inside it\n"
    "spoils the identification read.\n"
    "  --reset-delay-ms N      delay from the answer to the burst (3000)\n"
    "  --no-reset              no reset of its own: stay in the running firmware\n"
    "                          until SIGUSR1 presses the button\n"
    "  --half-written          firmware cut short by an update: no answer to the\n"
    "                          read, a reset after it; a whole image heals it\n"
    "SIGUSR1 presses the button at once, as an installer does when the tool asks;\n"
    "a reset still due is void.\n"
    "\n"
    "Boot loader:\n"
    "  --burst-len N           sync burst of N bytes 0x55 (120)\n"
    "  --no-burst              send no burst (still waits for a banner)\n"
    "  --burst-bad N           N bytes of the burst, evenly spread, are not 0x55\n"
    "  --burst-bad-byte B      ...but B (0x23)\n"
    "  --flood-sync N          a burst of N bytes instead\n"
    "  --start-delay-ms N      from the banner to the answer (0)\n"
    "  --start-split           answer \"STA\", a gap, then \"RT\"\n"
    "  --start-gap-ms N        that gap (150)\n"
    "  --start-answer TEXT     wrong answer to the banner (e.g. start); then a\n"
    "                          new burst after --resync-delay-ms and the next\n"
    "                          banner is answered\n"
    "  --wrong-answers N       banners that get the wrong answer (1)\n"
    "  --resync-delay-ms N     from a wrong answer to the next burst (1000)\n"
    "  --start-six             answer \"STARTX\" to every banner\n"
    "  --no-start              never answer the banner\n"
    "  --quiet-ms N            a stream cut short is over this long after its last\n"
    "                          byte (2000); one whose records are all good and end\n"
    "                          in a count or termination record, 100 ms after it\n"
    "  --empty-stream-ms N     give up on a stream that never starts after N ms\n"
    "                          (0: wait for it)\n"
    "  --closing TEXT          closing answer (OK)\n"
    "  --closing-len N         closing answer of N bytes (the text repeated)\n"
    "  --no-closing            no closing answer\n"
    "\n"
    "Vanishing device (pty closed, the tool sees a hang-up):\n"
    "  --vanish-at PHASE       ident: on the request, before answering;\n"
    "                          loader-wait: halfway through the reset delay;\n"
    "                          sync: after half the burst; start: after the banner;\n"
    "                          streaming: after --vanish-after-records records;\n"
    "                          verdict: when the stream is over, instead of\n"
    "                          the closing answer\n"
    "  --vanish-after-records N  (10)\n"
    "\n"
    "Stalled device (the line stops taking bytes, as a stuck USB adapter):\n"
    "  --stall-after-records N  stop reading after N image records\n"
    "\n"
    "A loader that talks during the image:\n"
    "  --talk-after-bytes N    send --talk once after N image bytes\n"
    "  --talk TEXT             what it says (\"ERR 07\" CR LF)\n"
    "\n"
    "Report fields: phase, identification_requests, identification_answers,\n"
    "requests_bad, bursts_sent, banners_received, banner_ok, banner_received,\n"
    "start_sent, wrong_answers_sent, records_received, records_bad,\n"
    "bytes_received, gap_ms {count, min, median, max, under_2_5, coalesced},\n"
    "closing_sent, update_done, vanished, vanished_at, script_done, last_error.\n";

}  // namespace

// Returns a fresh string copied from the usage text.
std::string SimUsage() { return kUsage; }

// Fills `o` on top of the values it already holds, so an option that is not given keeps the
// caller's value. A repeated option keeps its last value. It stops at the first error, leaving `o`
// partly updated; `error` may be null.
bool ParseSimOptions(int argc, char** argv, SimOptions& o, std::string* error) {
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    // Records whether --wrong-answers was given at all, so the later check against --start-answer
    // only applies to an explicit value.
    bool wrongAnswersGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Anything that does not start with "--" (including "-x" or "-") is taken as the link
        // path. A second one fails, and so does one after --link, while a --link after it silently
        // replaces it.
        if (arg.rfind("--", 0) != 0) {
            if (!o.linkPath.empty()) return fail("unexpected argument: " + arg);
            o.linkPath = arg;
            continue;
        }
        std::string value;
        bool hasInlineValue = false;
        // Handles the "--name=value" form. The value may be empty ("--brand=" clears the brand),
        // and the name is cut at '=' so error messages show only the option.
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            hasInlineValue = true;
        }
        // Consumes the next argument even when it looks like an option: "--brand --verbose" sets
        // the brand to "--verbose".
        auto takeValue = [&]() -> bool {
            if (hasInlineValue) return true;
            if (i + 1 >= argc) return false;
            value = argv[++i];
            return true;
        };
        // A flag only ever sets true, and it rejects an inline value such as "--verbose=1".
        auto flag = [&](bool& target) {
            if (hasInlineValue) return fail(arg + " takes no value");
            target = true;
            return true;
        };
        auto text = [&](std::string& target) {
            if (!takeValue()) return fail(arg + " needs a value");
            target = value;
            return true;
        };
        // The narrowing cast cannot lose anything, because every max passed in fits in an int.
        auto number = [&](int& target, long min, long max) {
            long v;
            if (!takeValue()) return fail(arg + " needs a value");
            if (!ParseInt(value, min, max, v)) return fail("bad value for " + arg + ": " + value);
            target = static_cast<int>(v);
            return true;
        };
        // Takes a value in [min, 255]. A min of 1 rejects the zero byte.
        auto byteValue = [&](uint8_t& target, long min) {
            int v = 0;
            if (!number(v, min, 255)) return false;
            target = static_cast<uint8_t>(v);
            return true;
        };
        // 24 * 3600 * 1000 = 86,400,000 ms, one day. The length limit is 100,000,000.
        constexpr long kMaxMs = 24L * 3600 * 1000;
        constexpr long kMaxLen = 100L * 1000 * 1000;

        // Branches that return fail directly never reach the check of `ok`.
        bool ok = true;
        if (arg == "--help")
            ok = flag(o.showHelp);
        else if (arg == "--link")
            ok = text(o.linkPath);
        else if (arg == "--device")
            ok = text(o.devicePath);
        else if (arg == "--report")
            ok = text(o.reportPath);
        else if (arg == "--dump")
            ok = text(o.dumpPath);
        else if (arg == "--exit-after-update")
            ok = flag(o.exitAfterUpdate);
        else if (arg == "--linger-ms")
            ok = number(o.lingerMs, 0, kMaxMs);
        else if (arg == "--verbose")
            ok = flag(o.verbose);
        else if (arg == "--firmware")
            ok = text(o.firmware);
        else if (arg == "--brand")
            ok = text(o.brand);
        else if (arg == "--language")
            ok = text(o.language);
        else if (arg == "--last-char") {
            // A single character is taken literally, so "7" means the byte 0x37. Longer text is
            // read as a number, so byte zero is written "00" or "0x0", not "0".
            if (!takeValue()) return fail(arg + " needs a value");
            long v;
            if (value.size() == 1)
                o.lastChar = static_cast<unsigned char>(value[0]);
            else if (ParseInt(value, 0, 255, v))
                o.lastChar = static_cast<int>(v);
            else
                return fail("bad value for --last-char: " + value);
        } else if (arg == "--ident-text") {
            std::string t;
            ok = text(t);
            // The length is compared with kIdentSize, which the message gives as 50.
            if (ok && t.size() > kIdentSize)
                return fail("--ident-text is longer than 50 characters");
            // Once set, this text replaces the block built from firmware, brand and language in
            // IdentificationBlock.
            o.identText = t;
        } else if (arg == "--ident-hex") {
            if (!takeValue()) return fail(arg + " needs a value");
            std::vector<uint8_t> bytes;
            if (!ParseHexBytes(value, bytes)) return fail("bad hex for --ident-hex: " + value);
            // A shorter list is padded with zeros by IdentificationBlock.
            if (bytes.size() > kIdentSize) return fail("--ident-hex holds more than 50 bytes");
            // identBytes takes precedence over identText in IdentificationBlock, whatever order
            // the two were given in.
            o.identBytes = bytes;
        } else if (arg == "--answer-fault") {
            if (!takeValue()) return fail(arg + " needs a value");
            if (value == "none")
                o.answerFault = AnswerFault::None;
            else if (value == "silent")
                o.answerFault = AnswerFault::Silent;
            else if (value == "bad-crc")
                o.answerFault = AnswerFault::BadCrc;
            else if (value == "split")
                o.answerFault = AnswerFault::Split;
            else if (value == "noise")
                o.answerFault = AnswerFault::Noise;
            else if (value == "double")
                o.answerFault = AnswerFault::Double;
            else
                return fail("unknown answer fault: " + value);
        } else if (arg == "--fault-times")
            ok = number(o.faultTimes, 0, INT_MAX);
        else if (arg == "--split-gap-ms")
            ok = number(o.splitGapMs, 0, kMaxMs);
        else if (arg == "--noise-len")
            ok = number(o.noiseLen, 0, kMaxLen);
        else if (arg == "--noise-byte")
            ok = byteValue(o.noiseByte, 1);
        else if (arg == "--double-delay-ms")
            ok = number(o.doubleDelayMs, 0, kMaxMs);
        else if (arg == "--flood-ident") {
            // This also switches the answer fault to Flood. A later --answer-fault overrides it,
            // and it overrides an earlier one.
            ok = number(o.floodIdentLen, 1, kMaxLen);
            o.answerFault = AnswerFault::Flood;
        } else if (arg == "--seed") {
            int s = 0;
            // The seed is parsed as an int, so only 0..INT_MAX can be given even though the field
            // is 32-bit unsigned.
            ok = number(s, 0, INT_MAX);
            o.seed = static_cast<uint32_t>(s);
        } else if (arg == "--reset-delay-ms")
            ok = number(o.resetDelayMs, 0, kMaxMs);
        else if (arg == "--no-reset")
            ok = flag(o.noReset);
        else if (arg == "--half-written")
            ok = flag(o.halfWritten);
        else if (arg == "--burst-len")
            ok = number(o.burstLen, 0, kMaxLen);
        else if (arg == "--no-burst")
            ok = flag(o.noBurst);
        else if (arg == "--burst-bad")
            ok = number(o.burstBad, 0, kMaxLen);
        else if (arg == "--burst-bad-byte")
            ok = byteValue(o.burstBadByte, 0);
        else if (arg == "--flood-sync")
            ok = number(o.floodSyncLen, 1, kMaxLen);
        else if (arg == "--start-delay-ms")
            ok = number(o.startDelayMs, 0, kMaxMs);
        else if (arg == "--start-split")
            ok = flag(o.startSplit);
        else if (arg == "--start-gap-ms")
            ok = number(o.startGapMs, 0, kMaxMs);
        else if (arg == "--start-answer")
            ok = text(o.startAnswer);
        else if (arg == "--wrong-answers") {
            // The flag set here lets the check after the loop tell an explicit value from the held
            // one.
            ok = number(o.wrongAnswers, 0, INT_MAX);
            wrongAnswersGiven = true;
        } else if (arg == "--resync-delay-ms")
            ok = number(o.resyncDelayMs, 0, kMaxMs);
        else if (arg == "--start-six")
            ok = flag(o.startSix);
        else if (arg == "--no-start")
            ok = flag(o.noStart);
        else if (arg == "--quiet-ms")
            ok = number(o.quietMs, 1, kMaxMs);
        else if (arg == "--empty-stream-ms")
            ok = number(o.emptyStreamMs, 0, kMaxMs);
        else if (arg == "--closing")
            ok = text(o.closing);
        else if (arg == "--closing-len")
            ok = number(o.closingLen, 0, kMaxLen);
        else if (arg == "--no-closing")
            ok = flag(o.noClosing);
        else if (arg == "--vanish-at") {
            if (!takeValue()) return fail(arg + " needs a value");
            // The first table entry whose name matches gives the phase.
            const auto* entry = std::find_if(std::begin(kVanishNames), std::end(kVanishNames),
                                             [&](const VanishName& n) { return value == n.name; });
            if (entry != std::end(kVanishNames))
                o.vanishAt = entry->at;
            else
                return fail("unknown vanish phase: " + value);
        } else if (arg == "--vanish-after-records")
            ok = number(o.vanishAfterRecords, 0, INT_MAX);
        else if (arg == "--stall-after-records")
            ok = number(o.stallAfterRecords, 0, INT_MAX);
        else if (arg == "--talk-after-bytes")
            ok = number(o.talkAfterBytes, 0, INT_MAX);
        else if (arg == "--talk")
            ok = text(o.talkText);
        else
            return fail("unknown option: " + arg);
        if (!ok) return false;
    }
    // These cross-checks run after the loop, so the order of options does not matter. A positional
    // path also counts as --link.
    if (!o.devicePath.empty() && !o.linkPath.empty()) {
        return fail("--device and --link exclude each other");
    }
    // An explicit "--wrong-answers 0" needs no --start-answer.
    if (wrongAnswersGiven && o.startAnswer.empty() && o.wrongAnswers > 0) {
        return fail("--wrong-answers needs --start-answer");
    }
    // Passes when there is closing text, or when no positive length is asked for. For example,
    // "--closing= --closing-len 4" fails.
    if (!o.closing.empty() || o.closingLen <= 0) return true;
    return fail("--closing-len needs a non-empty --closing");
}

// Reverse lookup in the same table. It returns an empty string for any value not in it.
const char* VanishAtName(VanishAt at) {
    for (const VanishName& n : kVanishNames)
        if (n.at == at) return n.name;
    return "";
}

// Priority: raw bytes first, then the whole-block text, then text built from the markers. The
// block starts zero-filled, so short input is zero padded.
std::array<uint8_t, kIdentSize> IdentificationBlock(const SimOptions& o) {
    std::array<uint8_t, kIdentSize> block{};
    if (o.identBytes) {
        for (size_t i = 0; i < o.identBytes->size() && i < kIdentSize; ++i)
            block[i] = (*o.identBytes)[i];
        // The bytes path returns here, so --last-char has no effect on it.
        return block;
    }
    std::string text;
    if (o.identText) {
        text = *o.identText;
    } else {
        // Example: firmware "FW:02.00", brand "Vexa" and language "E" give "PANEL FW:02.00 Vexa
        // L:E", 23 bytes, with bytes 23 to 49 left zero. An empty marker is left out along with
        // its space.
        text = "PANEL";
        if (!o.firmware.empty()) text += " " + o.firmware;
        if (!o.brand.empty()) text += " " + o.brand;
        if (!o.language.empty()) text += " L:" + o.language;
    }
    for (size_t i = 0; i < text.size() && i < kIdentSize; ++i)
        block[i] = static_cast<uint8_t>(text[i]);
    // A negative value means the option was not given; parsing only stores 0..255. The last byte
    // is replaced even when the text reaches it.
    if (o.lastChar >= 0) block[kIdentSize - 1] = static_cast<uint8_t>(o.lastChar);
    return block;
}

}  // namespace sim
