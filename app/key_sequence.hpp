// Where one key press ends in the bytes a terminal sends for it. Letters send one byte, but a
// cursor or function key sends an escape sequence (ESC [ A, ESC [ 1 5 ~, ESC O P) and a
// non-ASCII character several UTF-8 bytes; the key wait reads until the key is whole, so that
// none of its bytes is left over for whatever reads the terminal next.
#pragma once

#include <span>

namespace matmul {

// True when `bytes`, the start of what a key press sent, already holds that whole key press.
// A lone ESC is never whole here: whether more follows is for the caller to decide by time.
bool is_whole_key(std::span<const unsigned char> bytes) noexcept;

}  // namespace matmul
