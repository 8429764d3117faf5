#include "key_sequence.hpp"

#include <algorithm>
#include <cstddef>

namespace matmul {
namespace {

constexpr unsigned char esc = 0x1b;

// How many bytes the UTF-8 character that starts with `lead` has; 1 for anything else, so a
// stray byte does not hold the wait open.
std::size_t utf8_length(unsigned char lead) noexcept {
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 1;
}

// A control sequence (after ESC [) ends with its first byte in 0x40..0x7e; parameter and
// intermediate bytes come before it.
bool is_whole_csi(std::span<const unsigned char> body) noexcept {
    // The Linux console sends F1..F5 as ESC [ [ A..E: the second '[' is not yet the end.
    if (!body.empty() && body[0] == '[') {
        return body.size() >= 2;
    }
    return std::ranges::any_of(body, [](unsigned char b) { return b >= 0x40 && b <= 0x7e; });
}

}  // namespace

bool is_whole_key(std::span<const unsigned char> bytes) noexcept {
    if (bytes.empty()) {
        return false;
    }
    if (bytes[0] != esc) {
        return bytes.size() >= utf8_length(bytes[0]);
    }
    if (bytes.size() < 2) {
        return false;
    }
    switch (bytes[1]) {
    case '[':
        return is_whole_csi(bytes.subspan(2));
    case 'O':  // SS3: cursor and F1..F4 keys in application mode, one final byte
        return bytes.size() >= 3;
    default:  // Alt held with a key: ESC, then that key
        return is_whole_key(bytes.subspan(1));
    }
}

}  // namespace matmul
