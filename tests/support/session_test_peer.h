// What the tests look at inside an update session, beyond its face: the
// session's own variables, read between stretches on the driving thread.
#pragma once

#include <cstdint>
#include <string>

#include "update_session.h"

namespace vizor {

class UpdateSessionTestPeer {
public:
    static int PortHandle(const UpdateSession& s) { return s.Held().SessionPort.Handle; }
    static bool ImageOpen(const UpdateSession& s) { return s.Held().ImageFile_.IsOpen(); }
    static const std::string& IdentificationText(const UpdateSession& s) {
        return s.IdentificationText;
    }
    static const std::string& BrandKey(const UpdateSession& s) { return s.BrandKey; }
    static const std::string& LanguageKey(const UpdateSession& s) { return s.LanguageKey; }
    static int StartRetries(const UpdateSession& s) { return s.StartRetries; }
    static bool ImageSelected(const UpdateSession& s) { return s.ImageSelected; }
    static int64_t ImageLineCount(const UpdateSession& s) { return s.ImageLineCount; }
};

}  // namespace vizor
