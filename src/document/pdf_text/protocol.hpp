#pragma once
// How the PDF reader program and the server that starts it agree: its
// arguments are FILE MAX_PAGES MAX_BYTES OUTPUT, the Markdown is written to
// OUTPUT (a file, so the server counts the room it reads it into by its
// size, not by the cap), and these exit codes tell its ends apart.

namespace vesk::document::pdf_text {

inline constexpr const char* kProgramName = "vesk-pdf-text";
// The PDF was refused (damaged, locked, too many pages, too much text): the
// last line on stderr is the reason, fit to show the caller.
inline constexpr int kRefused = 2;
// An allocation failed: the reader met its memory limit.
inline constexpr int kOutOfMemory = 3;
inline constexpr int kUsage = 64;

}  // namespace vesk::document::pdf_text
