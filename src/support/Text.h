#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tallyglass {

// The UTF-8 text without the white space and line breaks at either end, by Unicode's White_Space
// property (U+00A0, U+2028, U+3000, ... as well as ASCII white space). Bytes that are not UTF-8
// end the trimming where they stand.
std::string trimmedWhiteSpace(std::string_view text);

// A size as the texts say it: "1 MiB" for whole mebibytes, else "5000 bytes".
std::string byteSizeText(std::uint64_t bytes);

// The first limit characters (code points) of text, with "…" as the last of them when text is
// longer. A cut never splits a UTF-8 sequence.
std::string truncatedText(std::string_view text, std::size_t limit);

// The columns a terminal gives the UTF-8 text: one per character, none for combining marks and
// zero-width characters, two for East Asian wide and full-width ones. Ill-formed bytes count one
// column each (a replacement character).
std::size_t displayWidth(std::string_view text);
// The text with spaces after it (or before it, alignedRight) up to width columns.
std::string paddedToWidth(std::string_view text, std::size_t width, bool alignedRight = false);
// The words of text (split at spaces and line breaks) in lines of at most width columns, each
// line ended by a line break and begun by indent; a word wider than a line stands alone.
std::string wrappedParagraph(std::string_view text, std::size_t width,
                             std::string_view indent = {});

// Lengths for texts that come from outside (Codex, a fixture, the update feed): far past any real
// name or message, short enough that no view lays out a megabyte.
inline constexpr std::size_t kOutsideNameLimit = 200;   // ids, names, kinds, versions
inline constexpr std::size_t kOutsideTextLimit = 2000;  // error texts, descriptions

// An outside text as views and notifications may lay it out: one line (line breaks and tabs as one
// space), without other control characters or the bidi embeddings, overrides and isolates that
// would reorder what surrounds it, bytes that are not UTF-8 as U+FFFD, cut to limit characters as
// truncatedText does. Reads no more of text than the cut needs.
std::string cleanedOutsideText(std::string_view text, std::size_t limit);

// Text for one log line: control and bidi characters escaped (\n, \t, \x1b, \u202e), bytes that
// are not UTF-8 as \xNN, cut to about limitBytes with "…", so that a peer can neither forge lines
// nor flood the log.
inline constexpr std::size_t kLogTextLimit = 4096;
std::string loggableText(std::string_view text, std::size_t limitBytes = kLogTextLimit);

}  // namespace tallyglass
