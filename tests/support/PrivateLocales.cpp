/*
 * Makes a scratch folder and runs localedef once per name, stopping at the first failure with the
 * reason in problem_; the destructor removes the folder with whatever was built.
 */
#include "support/PrivateLocales.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orlix::test {

PrivateLocales::PrivateLocales(const std::vector<std::string>& names) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orlix-locales-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        problem_ = "no scratch folder for the locales";
        return;
    }
    // Set only once the folder exists, so after a failed mkdtemp the destructor has nothing to
    // remove.
    path_ = pattern;
    for (const std::string& name : names) {
        const std::string command = "localedef -i " + name + " -f UTF-8 " + path_ + "/" + name + ".UTF-8 >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            problem_ = "localedef could not build " + name + ".UTF-8 (install the Debian package \"locales\")";
            return;
        }
    }
}

PrivateLocales::~PrivateLocales() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace orlix::test
