#pragma once

namespace tallyglass::Catalogue {

// Marks an English text for the catalogue where it is not translated at once (a log line keeps
// the English one): tr(marked("...")) later. Here, below the catalogue, so that every layer can
// mark the texts that a layer above translates.
constexpr const char* marked(const char* english) {
    return english;
}

}  // namespace tallyglass::Catalogue
