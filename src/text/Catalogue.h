#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "support/CatalogueMark.h"

namespace tallyglass::Catalogue {

// Where the translated catalogues are looked up: TALLYGLASS_LOCALEDIR when set, else
// ../share/locale beside the executable when it holds them, else the build tree's locale/ when
// the executable runs from the build tree, else the install path.
std::string localeDirectory();

// Binds the program's text domain and takes LC_MESSAGES (and LC_CTYPE, for the catalogue's
// character set) from the environment; every later tr() translates. Without it the English
// texts stand. Call once at start, before other threads run.
void initialise();

// True when a catalogue for the language in force is loaded: texts that are not the
// catalogue's (day names, say) should then stay English too, so no sentence mixes two languages.
bool hasTranslation();

// The translation of an English text, or the text itself when the catalogue has none.
std::string tr(const char* english);
// The plural form for count: trn("{count} limit", "{count} limits", n).
std::string trn(const char* singular, const char* plural, std::uint64_t count);

using Argument = std::pair<std::string_view, std::string>;
// Fills "{name}" placeholders from arguments, so that a translation may reorder them; "{{" writes
// a brace. An unknown name is left as written.
std::string format(std::string_view pattern, std::initializer_list<Argument> arguments);

// One text for two readers: the English for the log, the translation for the user.
struct Worded {
    std::string english;
    std::string translated;
};
// format() of the pattern (marked for the catalogue) and of its translation.
Worded worded(const char* pattern, std::initializer_list<Argument> arguments);

}  // namespace tallyglass::Catalogue
