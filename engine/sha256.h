// SHA-256 over bytes handed in pieces: OpenSSL's libcrypto on Linux
// (sha256_openssl.cpp), the system's own BCrypt on Windows
// (sha256_bcrypt.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vizor {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False when the hash could not be started or has failed since.
    bool Good() const;
    void Update(const uint8_t* data, std::size_t size);
    // Lowercase hex of all the bytes, or "" when the hash failed.
    std::string FinishHex();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace vizor
