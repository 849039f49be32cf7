#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace modulon::crypto {

// MD5 digest as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view data);
// Raw 20-byte HMAC-SHA1.
std::string HMACSHA1(std::string_view key, std::string_view data);
// Standard Base64 (RFC 4648 alphabet, "=" fill).
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// Constant-time comparison of two texts (length is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Cryptographically strong random bytes.
std::string RandomBytes(size_t n);
std::string HexEncode(std::string_view data);
std::optional<std::string> HexDecode(std::string_view hex);

// AES-256-GCM with a 12-byte nonce; the output is nonce || ciphertext || tag.
using AESKey = std::array<uint8_t, 32>;
std::string AESGCMSeal(const AESKey& key, std::string_view plaintext, std::string_view aad);
Result<std::string> AESGCMOpen(const AESKey& key, std::string_view sealed, std::string_view aad);

}  // namespace modulon::crypto
