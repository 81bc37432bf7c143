#include "iface/config_paths.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "config/configfile.h"
#include "core/misc.h"

namespace {

// What config_load takes for a URL: a name that splits at ':' into two or
// more non-empty pieces.
bool names_url(const std::string& path) {
    char** pieces = string_break(path.c_str(), ':');
    bool url = array_length(pieces) >= 2;
    array_free(pieces);
    return url;
}

// The path with its links resolved, or "" when it does not exist.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

// The nearest folder above `path` that exists, resolved ("" when none
// does): where a path that names nothing would stand.
std::string existing_ancestor(std::string path) {
    for (;;) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
            return std::string();
        path.erase(slash == 0 ? 1 : slash);
        std::string found = resolved(path);
        if (!found.empty() || path == "/")
            return found;
    }
}

// The resolved directory of the configuration file, "" when there is none.
std::string configuration_directory(const std::string& configpath) {
    if (configpath.empty() || names_url(configpath))
        return std::string();
    std::string file = resolved(configpath);
    if (file.empty())
        return std::string();
    size_t slash = file.rfind('/');
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

} // namespace

bool config_load_source(const std::string& requested, const std::string& configpath,
                        std::string* source, std::string* why) {
    if (requested.empty()) {
        *why = "no file was named";
        return false;
    }
    if (names_url(requested)) {
        // The pages show the configuration URL with its password masked:
        // that text names it too.
        std::string shown = config_url_shown(configpath);
        if (names_url(configpath) && (requested == configpath || requested == shown)) {
            *source = configpath;
            return true;
        }
        *why = "only the configuration URL " + shown +
               " can be loaded from a URL; other URLs are not fetched";
        if (!names_url(configpath))
            *why = "URLs are not fetched: the configuration is the file " + configpath;
        return false;
    }
    if (requested.find(':') != std::string::npos) {
        *why = "a file name may not hold ':'";
        return false;
    }
    std::string directory = configuration_directory(configpath);
    if (directory.empty()) {
        *why = "there is no configuration directory to load files from";
        return false;
    }
    std::string candidate = requested[0] == '/' ? requested : directory + "/" + requested;
    std::string file = resolved(candidate);
    int missing = errno;
    if (file.empty() && requested[0] != '/') {
        // The form is prefilled with the path as the command line gave it,
        // which may be relative to the daemon's working directory (a
        // foreground start with "-c etc/kestrivan.xml"): taken from there,
        // it names the configuration file itself.
        file = resolved(requested);
    }
    std::string prefix = directory == "/" ? directory : directory + "/";
    const std::string outside =
        "only files under the configuration directory " + directory + " can be loaded";
    if (file.empty()) {
        // Said as missing only where it would stand under the directory:
        // the page tells nothing of the rest of the file system.
        std::string within = existing_ancestor(candidate);
        if (within.empty() || (within + "/").compare(0, prefix.size(), prefix) != 0) {
            *why = outside;
            return false;
        }
        *why = requested + ": " + strerror(missing) + " (looked for in the configuration directory " +
               directory + ")";
        return false;
    }
    struct stat status;
    if (file.compare(0, prefix.size(), prefix) != 0) {
        *why = outside;
        return false;
    }
    if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = requested + " is not a regular file";
        return false;
    }
    *source = file;
    return true;
}

bool config_save_target(const std::string& requested, const std::string& configpath,
                        std::string* target, std::string* why) {
    if (configpath.empty() || names_url(configpath)) {
        *why = "the configuration was not loaded from a file and cannot be saved here";
        return false;
    }
    if (requested != configpath) {
        std::string file = resolved(requested);
        if (file.empty() || file != resolved(configpath)) {
            *why = "settings are saved only to the configuration file " + configpath;
            return false;
        }
    }
    *target = configpath;
    return true;
}
