// The autostart folder of the XDG Autostart rules, on disk.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "autostart/StartAtLogin.h"
#include "text/Catalogue.h"

namespace tallyglass {
namespace {

// pattern is marked for the catalogue; the menu shows its translation, the log the English.
[[noreturn]] void fail(const char* pattern, const std::string& path, int code) {
    auto text = Catalogue::worded(pattern, {{"path", path}, {"reason", std::strerror(code)}});
    throw SystemError(code, std::move(text.english), std::move(text.translated));
}

// Creates each missing folder of path; the ones Tallyglass creates are the user's alone.
void makeFolders(const std::string& path) {
    // The search starts at 1 to skip the root slash: "/home/a/.config" yields "/home", "/home/a"
    // and then, with slash at npos, the whole path. The return must come before the loop steps,
    // since npos + 1 wraps to 0.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        // EEXIST is the normal case for the upper folders. It also covers a plain file of that
        // name, which makes the next step inside it fail instead.
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            // TRANSLATORS: {reason} is the system's, "Permission denied".
            fail(Catalogue::marked("Could not create {path}: {reason}"), prefix, errno);
        }
        if (slash == std::string::npos) {
            return;
        }
    }
}

std::string passwdHome() {
    // getpwuid_r puts the strings of entry into this buffer, so pw_dir has to be copied into the
    // returned string before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::string autostartFolderPath(const Environment& environment) {
    const auto config = environment.find("XDG_CONFIG_HOME");
    // A relative or empty XDG_CONFIG_HOME is passed over as if it were unset.
    if (config != environment.end() && config->second.starts_with('/')) {
        return config->second + "/autostart";
    }
    const auto homeVariable = environment.find("HOME");
    // The account database is asked only when HOME is absent; an empty or relative HOME goes on to
    // the check below and throws.
    std::string home = homeVariable != environment.end() ? homeVariable->second : passwdHome();
    if (!home.starts_with('/')) {
        auto text = Catalogue::worded(
            Catalogue::marked("Could not find the home folder: HOME is not set."), {});
        throw SystemError(ENOENT, std::move(text.english), std::move(text.translated));
    }
    return home + "/.config/autostart";
}

std::optional<std::string> XdgAutostartFolder::read() {
    const std::string path = entryPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file, or a missing folder above it, means "no entry" and is kept apart from an
        // empty entry, which returns "".
        if (errno == ENOENT) {
            return std::nullopt;
        }
        fail(Catalogue::marked("Could not read {path}: {reason}"), path, errno);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Saved first, because close() may overwrite errno.
            const int code = errno;
            ::close(fd);
            fail(Catalogue::marked("Could not read {path}: {reason}"), path, code);
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return text;
}

void XdgAutostartFolder::write(std::string_view text) {
    makeFolders(folder_);
    const std::string path = entryPath();
    // A whole entry or none: write a temporary file beside it, then rename it into place.
    std::string temporary = folder_ + "/.tallyglass.desktop.XXXXXX";
    // mkostemp replaces the X's in place, so from here on temporary holds the real name that
    // rename and unlink need.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(Catalogue::marked("Could not write {path}: {reason}"), path, errno);
    }
    int code = 0;
    // write() may take only part of the text, so done advances by what was accepted. EINTR leaves
    // code at 0 and the same range is tried again.
    for (std::size_t done = 0; done < text.size() && code == 0;) {
        const ssize_t count = ::write(fd, text.data() + done, text.size() - done);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
        } else if (errno != EINTR) {
            code = errno;
        }
    }
    // mkostemp makes the file 0600; an autostart entry is an ordinary, readable file.
    if (code == 0 && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
        code = errno;
    }
    // The file is closed after a failure too, but the first error is the one reported.
    if (::close(fd) != 0 && code == 0) {
        code = errno;
    }
    // The rename comes after fsync and a checked close, so the old entry is replaced only by text
    // that was fully written.
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        code = errno;
    }
    if (code != 0) {
        ::unlink(temporary.c_str());
        fail(Catalogue::marked("Could not write {path}: {reason}"), path, code);
    }
}

void XdgAutostartFolder::remove() {
    const std::string path = entryPath();
    // An entry that is already gone counts as removed, so calling this twice is harmless.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        fail(Catalogue::marked("Could not remove {path}: {reason}"), path, errno);
    }
}

}  // namespace tallyglass
