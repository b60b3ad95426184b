#pragma once
// Locales a game may set, built with localedef into a scratch folder of their own and found through
// LOCPATH, so that neither the machine's installed locales nor the test process's own play a part.
// Building needs the Debian package "locales" (localedef and its sources); a test skips without it.
#include <string>
#include <vector>

namespace orlix::test {

class PrivateLocales {
public:
    // Builds "<name>.UTF-8" for each name ("de_DE", "tr_TR"). The folder goes with the object.
    explicit PrivateLocales(const std::vector<std::string>& names);
    ~PrivateLocales();
    PrivateLocales(const PrivateLocales&) = delete;
    PrivateLocales& operator=(const PrivateLocales&) = delete;

    // Empty when every locale was built, else why not.
    const std::string& problem() const { return problem_; }
    // The folder to name in LOCPATH.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string problem_;
};

}  // namespace orlix::test
