/*
 * Turns an error code, exception or stored exception into text, rethrowing the stored one to
 * recover its type.
 */
#include "support/Error.h"

#include <cstring>

namespace tallyglass {

SystemError::SystemError(int code) : Error(std::strerror(code)), code_(code) {}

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
