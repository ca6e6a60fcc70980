#include "support/Error.h"

#include <cstring>

namespace tallyglass {

namespace {

// The C library's own English text, whatever LC_MESSAGES says; strerror's when it has none.
std::string englishSystemText(int code) {
    const char* english = ::strerrordesc_np(code);
    return english ? english : std::strerror(code);
}

}  // namespace

// The log keeps the English; strerror gives the user's language.
SystemError::SystemError(int code)
    : Error(englishSystemText(code), std::strerror(code)), code_(code) {}

std::string describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) {
        return own->description();
    }
    return error.what();
}

std::string describe(const std::exception_ptr& error) {
    // Rethrowing a null pointer is undefined, so no exception gives empty text.
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        // Reached by thrown values not derived from std::exception, such as an int.
        return "Unknown error.";
    }
}

}  // namespace tallyglass
